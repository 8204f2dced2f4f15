// Benchmark (built on demand: ninja tunnel_bench), never run by CTest:
//
//   tunnel_bench [MiB] [lossy MiB]
//
// One item of MiB (default 1024) over the tunnel on 127.0.0.1, sender and
// receiver each a p2p_peer process of its own (SendBatch, and HandleOffer
// over a real store and aggregator), signalled through the stand-in relay
// in this process; then the same through the udp_shim at 1 % and 5 % loss
// (lossy MiB, default the same size). For each run: MB/s from the sender's
// start to its exit, and the peak RSS of both processes, for a 64 MiB item
// and for the large one (they must not grow with the size). Last, the
// socket buffers the kernel grants the session socket with the current
// rmem_max/wmem_max and with 4 MiB (root only; the old values are put
// back).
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
#include <string>
#include <vector>

#include "core/files.h"
#include "p2p/udp_socket.h"
#include "p2p_peer/signalling.h"
#include "standin/standin.h"
#include "support/bench_util.h"
#include "udp_shim/udp_shim.h"

namespace fs = std::filesystem;
using namespace murvane;

namespace {

using murvane::bench::PeakRssKiB;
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

void Report(const char* what, int64_t mib, const Run& r) {
  std::printf("%-22s %6lld MiB  %8.1f MB/s  sender peak %7ld KiB  receiver peak %7ld KiB%s\n", what,
              static_cast<long long>(mib), r.mbps, r.senderKiB, r.receiverKiB,
              r.ok ? "" : "  (FAILED)");
  std::fflush(stdout);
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

  std::vector<int64_t> sizes = {64};
  if (mib != 64) sizes.push_back(mib);
  for (int64_t size : sizes) {
    fs::path file = work / ("item-" + std::to_string(size) + ".bin");
    WriteRandomFile(file, size << 20);
    Report("loopback", size, SendOnce(**relay, work, ca, file, nullptr));
    fs::remove(file);
  }
  fs::path lossy = work / ("lossy-" + std::to_string(lossyMib) + ".bin");
  WriteRandomFile(lossy, lossyMib << 20);
  for (double loss : {0.01, 0.05}) {
    auto shim = udpshim::Shim::Start({.seed = 3, .impair = {.drop = loss}});
    if (!shim) continue;
    char what[64];
    std::snprintf(what, sizeof what, "udp_shim %.0f %% loss", loss * 100);
    Report(what, lossyMib, SendOnce(**relay, work, ca, lossy, shim->get()));
  }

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
