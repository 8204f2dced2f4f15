// Benchmark (built on demand: ninja tunnel_bench), never run by CTest:
//
//   tunnel_bench [MiB] [lossy MiB]
//
// One item of MiB (default 1024) over the tunnel on 127.0.0.1, sender and
// receiver each a p2p_peer process of its own (SendBatch, and HandleOffer
// over a real store and aggregator), signalled through the stand-in relay
// in this process; then the same through the udp_shim at 1 % and 5 % loss
// (lossy MiB, default the same size). Beside every size, in the same run,
// the LAN push of the same file from this process's sender to a real
// murvane on 127.0.0.1, the reference the tunnel is measured against. For
// each run: MB/s from the start to the sender's end and the peak RSS of
// both sides, for a 64 MiB item and for the large one (they must not grow
// with the size); then the tunnel's ratio to the LAN push at 0, 1 and 5 %
// loss. Last, the socket buffers the kernel grants the session socket with
// the current rmem_max/wmem_max and with 4 MiB (root only; the old values
// are put back). MURVANE_UDP_IO (single, batch) runs the tunnel with that
// socket I/O instead of the best the kernel has.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "core/executor.h"
#include "core/files.h"
#include "murvane_process.h"
#include "p2p/udp_socket.h"
#include "p2p_peer/signalling.h"
#include "sender/sender.h"
#include "standin/standin.h"
#include "support/bench_util.h"
#include "udp_shim/udp_shim.h"

namespace fs = std::filesystem;
using namespace murvane;

namespace {

using murvane::bench::PeakRssKiB;
using murvane::bench::ResetPeakRss;
using murvane::bench::WriteRandomFile;

constexpr const char* kToken = "bench-token";

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input; closing it ends a receiver
  int out = -1;  // its standard output
};

Child Spawn(std::vector<std::string> args) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  args.insert(args.begin(), P2P_PEER_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(in[1]);
    ::close(out[0]);
    ::execv(P2P_PEER_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

struct Run {
  double mbps = 0;
  long senderKiB = -1;
  long receiverKiB = -1;
  bool ok = false;
};

// One item from a sender process to a receiver process; shim: through it.
Run SendOnce(standin::Server& relay, const fs::path& work, const std::string& ca,
             const fs::path& file, udpshim::Shim* shim) {
  static int round = 0;
  fs::path dir = work / ("run" + std::to_string(++round));
  fs::create_directories(dir / "rx");
  fs::create_directories(dir / "tx");
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.Port());
  const std::string control = (dir / "rx.sock").string();
  std::vector<std::string> rxArgs = {"--mode",       "receiver", "--token",   kToken,
                                     "--device-id",  "me",       "--dir",     (dir / "rx").string(),
                                     "--server-url", url,        "--control", control,
                                     "--no-stun"};
  std::vector<std::string> txArgs = {
      "--mode",       "sender",   "--token", kToken,  "--device-id",
      "phone",        "--target", "me",      "--dir", (dir / "tx").string(),
      "--server-url", url,        "--ca",    ca,      "--file",
      file.string(),  "--no-stun"};
  if (shim != nullptr) {
    rxArgs.insert(rxArgs.end(), {"--extra-candidate", shim->Candidate(udpshim::Side::Responder)});
    txArgs.insert(txArgs.end(), {"--extra-candidate", shim->Candidate(udpshim::Side::Initiator)});
  } else {
    rxArgs.push_back("--loopback");
    txArgs.push_back("--loopback");
  }
  Child rx = Spawn(rxArgs);
  Run run;
  if (ReadLine(rx.out) != "ready") return run;
  relay.Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::ControlHandler(control)));
  auto start = std::chrono::steady_clock::now();
  Child tx = Spawn(txArgs);
  std::string result = ReadLine(tx.out);
  int status = 0;
  rusage usage{};
  ::wait4(tx.pid, &status, 0, &usage);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.senderKiB = usage.ru_maxrss;
  run.receiverKiB = PeakRssKiB(rx.pid);
  ::close(rx.in);
  ::waitpid(rx.pid, nullptr, 0);
  ::close(rx.out);
  ::close(tx.in);
  ::close(tx.out);
  std::error_code ec;
  auto got = fs::file_size(dir / "rx" / "Received" / file.filename(), ec);
  run.ok = result == "result ok" && !ec && got == fs::file_size(file);
  run.mbps = static_cast<double>(fs::file_size(file)) / 1e6 / secs;
  if (!run.ok) std::fprintf(stderr, "  run failed: %s\n", result.c_str());
  fs::remove_all(dir, ec);
  return run;
}

void Report(const char* what, int64_t mib, const Run& r, const char* receiverName = "receiver") {
  std::printf("%-22s %6lld MiB  %8.1f MB/s  sender peak %7ld KiB  %s peak %7ld KiB%s\n", what,
              static_cast<long long>(mib), r.mbps, r.senderKiB, receiverName, r.receiverKiB,
              r.ok ? "" : "  (FAILED)");
  std::fflush(stdout);
}

// The LAN push of the same items, from this process's sender to a real
// murvane: the reference of every tunnel run.
class LanReference {
 public:
  bool Start() {
    if (!m_.Start() || !m_.WaitListening()) {
      std::fprintf(stderr, "murvane did not start\n%s\n", m_.Log().c_str());
      return false;
    }
    OrderedJson peerCfg = m_.Config();
    auto identity =
        standin::LoadIdentity((m_.data() / "cert.pem").string(), (m_.data() / "key.pem").string());
    if (!peerCfg.is_object() || !identity) {
      std::fprintf(stderr, "murvane's identity is unreadable\n");
      return false;
    }
    peer_.device_id = peerCfg["device_id"].get<std::string>();
    peer_.name = "murvane";
    peer_.lan_cert_fp = identity->fingerprint;
    peer_.lan_addrs = std::vector<std::string>{"127.0.0.1:" + m_.Port()};
    cfg_.DeviceID = "android-bench0tunnel";
    cfg_.Token = peerCfg["token"].get<std::string>();
    sender_ = sender::New([cfg = cfg_] { return cfg; }, nullptr, {.Registry = &registry_});
    return true;
  }

  // One push of file; the received copy is removed again.
  Run Push(const fs::path& file) {
    Run run;
    auto picked = clipboard::ApproveFiles({file.string()});
    if (!picked) return run;
    ResetPeakRss();
    ResetPeakRss(m_.pid());
    auto start = std::chrono::steady_clock::now();
    auto sent = sender_->SendSelectedFiles(Context::Background(), peer_, {file.string()}, "share",
                                           {(*picked)[0]});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.senderKiB = PeakRssKiB();
    run.receiverKiB = PeakRssKiB(m_.pid());
    run.ok = !sent.err;
    run.mbps = static_cast<double>(fs::file_size(file)) / 1e6 / secs;
    if (sent.err) std::fprintf(stderr, "  LAN push failed: %s\n", sent.err->message().c_str());
    RemoveReceived(file.filename());
    return run;
  }

 private:
  void RemoveReceived(const fs::path& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(m_.home(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() == name) {
        fs::remove(it->path(), ec);
        return;
      }
    }
  }

  e2e::MurvaneProcess m_;
  protocol::DeviceInfo peer_;
  config::Config cfg_;
  Executor executor_{2};
  transfer::Registry registry_{SystemClock(), executor_};
  std::shared_ptr<sender::Sender> sender_;
};

double Ratio(const Run& tunnel, const Run& lan) {
  return tunnel.ok && lan.ok && lan.mbps > 0 ? tunnel.mbps / lan.mbps : 0;
}

std::string ReadProc(const char* path) {
  std::ifstream in(path);
  std::string v;
  in >> v;
  return v;
}

void WriteProc(const char* path, const std::string& v) { std::ofstream(path) << v; }

void ReportBuffers(const char* what) {
  auto sock = p2p::bindTunedUDP();
  if (!sock) return;
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  ::getsockopt((*sock)->fd(), SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  len = sizeof snd;
  ::getsockopt((*sock)->fd(), SOL_SOCKET, SO_SNDBUF, &snd, &len);
  // Linux reports twice the size asked for (its bookkeeping).
  std::printf("socket buffers (%s): receive %d, send %d bytes granted\n", what, rcv, snd);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int64_t lossyMib = argc > 2 ? std::atoll(argv[2]) : mib;
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/murvane-tunnel-bench-XXXXXX";
  fs::path work = ::mkdtemp(tmpl);
  auto relay = standin::Server::Start({});
  if (!relay) {
    std::fprintf(stderr, "stand-in: %s\n", relay.error().message().c_str());
    return 1;
  }
  (*relay)->Script("/api/v1/relay/control", standin::Answer{.body = R"({"state":"running"})"});
  const std::string ca = (work / "ca.pem").string();
  (void)WriteFileAtomic(ca, (*relay)->identity().caPEM, 0600);

  LanReference lan;
  if (!lan.Start()) return 1;
  // The file's LAN push, once per size.
  std::map<int64_t, Run> lanRuns;
  auto fileOf = [&](int64_t size) {
    fs::path file = work / ("item-" + std::to_string(size) + ".bin");
    if (!fs::exists(file)) {
      WriteRandomFile(file, size << 20);
      lanRuns[size] = lan.Push(file);
      Report("LAN push to murvane", size, lanRuns[size], "murvane");
    }
    return file;
  };
  std::vector<int64_t> sizes = {64};
  if (mib != 64) sizes.push_back(mib);
  Run loopback;
  for (int64_t size : sizes) {
    fs::path file = fileOf(size);
    loopback = SendOnce(**relay, work, ca, file, nullptr);
    Report("tunnel loopback", size, loopback);
    std::printf("%-22s %6.2f\n", "  tunnel / LAN push", Ratio(loopback, lanRuns[size]));
    if (size != lossyMib) fs::remove(file);
  }
  fs::path lossy = fileOf(lossyMib);
  std::vector<std::pair<double, Run>> lossyRuns;
  for (double loss : {0.01, 0.05}) {
    auto shim = udpshim::Shim::Start({.seed = 3, .impair = {.drop = loss}});
    if (!shim) continue;
    char what[64];
    std::snprintf(what, sizeof what, "tunnel %.0f %% loss", loss * 100);
    Run r = SendOnce(**relay, work, ca, lossy, shim->get());
    Report(what, lossyMib, r);
    std::printf("%-22s %6.2f\n", "  tunnel / LAN push", Ratio(r, lanRuns[lossyMib]));
    lossyRuns.emplace_back(loss, r);
  }
  std::printf("tunnel / LAN push of the same file: loopback %.2f (%lld MiB)",
              Ratio(loopback, lanRuns[sizes.back()]), static_cast<long long>(sizes.back()));
  for (const auto& [loss, r] : lossyRuns) {
    std::printf(", %.0f %% loss %.2f", loss * 100, Ratio(r, lanRuns[lossyMib]));
  }
  std::printf(" (%lld MiB)\n", static_cast<long long>(lossyMib));

  ReportBuffers(("rmem_max " + ReadProc("/proc/sys/net/core/rmem_max")).c_str());
  if (::geteuid() == 0) {
    std::string rmem = ReadProc("/proc/sys/net/core/rmem_max");
    std::string wmem = ReadProc("/proc/sys/net/core/wmem_max");
    WriteProc("/proc/sys/net/core/rmem_max", "4194304");
    WriteProc("/proc/sys/net/core/wmem_max", "4194304");
    ReportBuffers("rmem_max 4194304");
    WriteProc("/proc/sys/net/core/rmem_max", rmem);
    WriteProc("/proc/sys/net/core/wmem_max", wmem);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
