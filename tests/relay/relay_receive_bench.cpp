// Benchmark (never part of the test suite): a chunked relay item of 1 GiB
// (or the MiB given) from A's online sender in this process through
// murvane-relay on 127.0.0.1 over TLS to a running murvane B (the real
// executable), beside curl PUT then GET of the same file to Debian's nginx
// over HTTPS when it is installed, the two alternated. Prints per run the
// MB/s of each and their ratio, B's CPU time (from /proc/<pid>/stat), the
// TLS connections B and A opened to the relay (each side reaches it through
// a counting TCP proxy), and B's peak RSS for the large item against its
// peak for 64 MiB.
//
//   relay_receive_bench [MiB] [runs]
//
// Run as root (as scripts/bench is), it first enters a network namespace
// of its own with only loopback, so that B's fixed discovery port meets
// nothing else on the machine.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "fault_proxy/fault_proxy.h"
#include "murvane_process.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "relay/bench_nginx.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/sender.h"
#include "support/bench_util.h"
#include "support/ports.h"

namespace murvane::e2e {
namespace {

using murvane::bench::MBps;
using murvane::bench::PeakRssKiB;
using murvane::bench::ResetPeakRss;
using murvane::bench::WriteRandomFile;

// User plus system CPU seconds of pid, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::string all = ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = all.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  double utime = 0;
  double stime = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Seconds of curl PUT then GET of file, or -1.
double CurlPutGet(int port, const fs::path& file) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/upload.bin";
  auto start = std::chrono::steady_clock::now();
  std::string put =
      Shell("curl -sk -o /dev/null -w '%{http_code}' -T " + file.string() + " " + url);
  std::string get = Shell("curl -sk -o /dev/null -w '%{http_code}' " + url);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if ((put != "201" && put != "204") || get != "200") {
    std::cerr << "curl answered " << put << " / " << get << "\n";
    return -1;
  }
  return s;
}

// Device B: the murvane executable with its own folders, joined to the
// relay through proxy.
bool StartB(MurvaneProcess& b, RelayProcess& relay, int proxyPort) {
  fs::create_directories(b.data());
  fs::create_directories(b.home() / "run");
  fs::permissions(b.data(), fs::perms::owner_all);
  fs::permissions(b.home() / "run", fs::perms::owner_all);
  OrderedJson settings = OrderedJson::object();
  settings["device_id"] = "pc-b";
  settings["device_name"] = "Home PC";
  settings["token"] = relay.Token();
  settings["server_url"] = "https://127.0.0.1:" + std::to_string(proxyPort);
  settings["lan_port"] = murvane::testing::FreeLowPort();
  if (!WriteFileAtomic(b.data() / "config.json", WriteJson(settings), 0600)) {
    return false;
  }
  return b.Start({"XDG_RUNTIME_DIR=" + (b.home() / "run").string(),
                  "SSL_CERT_FILE=" + (relay.data() / "tls" / "cert.pem").string()},
                 {"--tray"}) &&
         b.WaitListening();
}

struct Run {
  double seconds = -1;
  double cpu = 0;     // B's CPU seconds
  size_t connsB = 0;  // TLS connections B opened
  size_t connsA = 0;  // TLS connections A opened
};

int Main(int64_t mib, int runs) {
  if (::getuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      std::cerr << "cannot enter a network namespace of its own\n";
      return 1;
    }
  } else {
    std::cout << "not root: B shares the machine's network (discovery port 18444)\n";
  }
  RelayProcess relay;
  if (!relay.Start() || !relay.WaitListening()) {
    std::cerr << "murvane-relay did not start\n";
    return 1;
  }
  auto roots = net::RootStore::FromPem(relay.CertPEM());
  if (!roots) {
    return 1;
  }
  auto proxyB = faultproxy::Proxy::Start({.upstreamPort = relay.port()});
  auto proxyA = faultproxy::Proxy::Start({.upstreamPort = relay.port()});
  if (!proxyB || !proxyA) {
    std::cerr << "proxy did not start\n";
    return 1;
  }
  MurvaneProcess b;
  if (!StartB(b, relay, (*proxyB)->Port()) ||
      !Eventually([&] { return relay.ListsOnline("pc-b"); }, std::chrono::seconds(30))) {
    std::cerr << "murvane B did not join the relay\n" << b.Log();
    return 1;
  }
  config::Config cfgA;
  cfgA.DeviceID = "pc-a";
  cfgA.DeviceName = "Work PC";
  cfgA.Token = relay.Token();
  cfgA.ServerURL = "https://127.0.0.1:" + std::to_string((*proxyA)->Port());
  Executor executor{4};
  transfer::Registry registry{SystemClock(), executor};
  sender::Options o;
  o.Registry = &registry;
  o.RelayRoots = *roots;
  o.SendBatch = p2p::StandInSendBatch;
  auto a = sender::New([&] { return cfgA; }, nullptr, o);
  protocol::DeviceInfo target;
  target.device_id = "pc-b";
  target.name = "Home PC";
  target.online = true;

  int sent = 0;
  // From the send's start until A has B's final receipt and the item is in
  // B's receive folder.
  auto send = [&](const fs::path& path, int64_t size) -> Run {
    Run run;
    std::string name = "item-" + std::to_string(++sent) + ".bin";
    fs::path named = relay.dir() / name;
    fs::create_hard_link(path, named);
    const size_t connsB = (*proxyB)->Connections();
    const size_t connsA = (*proxyA)->Connections();
    const double cpu = CpuSeconds(b.pid());
    auto start = std::chrono::steady_clock::now();
    auto info = sender::relaySourceInfo(named.string());
    auto r =
        a->SendSelectedFiles(Context::Background(), target, {named.string()}, "share", {*info});
    if (!r.ok()) {
      std::cerr << "send failed: " << r.err->message() << "\n";
      return run;
    }
    fs::path landed = b.data() / "Received" / name;
    std::error_code ec;
    while (fs::file_size(landed, ec) != uint64_t(size)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::minutes(10)) {
        std::cerr << "item did not land\n";
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = CpuSeconds(b.pid()) - cpu;
    run.connsB = (*proxyB)->Connections() - connsB;
    run.connsA = (*proxyA)->Connections() - connsA;
    fs::remove(landed);
    fs::remove(named);
    return run;
  };

  const int64_t small = 64LL << 20;
  const int64_t big = mib << 20;
  fs::path smallFile = relay.dir() / "small.bin";
  fs::path bigFile = relay.dir() / "big.bin";
  WriteRandomFile(smallFile, small);
  WriteRandomFile(bigFile, big);

  ResetPeakRss(b.pid());
  ResetPeakRss(relay.pid());
  Run first = send(smallFile, small);
  if (first.seconds < 0) {
    return 1;
  }
  const long rssSmall = PeakRssKiB(b.pid());
  const long relaySmall = PeakRssKiB(relay.pid());
  std::cout << "relay v2 64 MiB: " << MBps(small, first.seconds) << " MB/s, B CPU " << first.cpu
            << " s, TLS connections B " << first.connsB << ", A " << first.connsA << "\n";

  const std::string nginx = NginxBinary();
  pid_t nginxPid = -1;
  const int nginxPort = murvane::testing::FreeLowPort();
  if (nginx.empty()) {
    std::cout << "nginx is not installed: no curl comparison\n";
  } else {
    nginxPid = StartNginx(nginx, relay.dir() / "nginx", nginxPort,
                          relay.data() / "tls" / "cert.pem", relay.data() / "tls" / "key.pem");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::vector<double> relayRates;
  std::vector<double> curlRates;
  ResetPeakRss(b.pid());
  ResetPeakRss(relay.pid());
  for (int round = 1; round <= runs; ++round) {
    Run r = send(bigFile, big);
    if (r.seconds < 0) {
      return 1;
    }
    relayRates.push_back(MBps(big, r.seconds));
    std::cout << "run " << round << ": relay v2 " << relayRates.back() << " MB/s, B CPU " << r.cpu
              << " s (" << 100 * r.cpu / r.seconds << " % of one core), TLS connections B "
              << r.connsB << ", A " << r.connsA;
    if (nginxPid > 0) {
      // PUT and GET each move the file once, as the relay item does.
      double c = CurlPutGet(nginxPort, bigFile);
      if (c > 0) {
        curlRates.push_back(MBps(big, c));
        std::cout << "; curl PUT+GET " << curlRates.back() << " MB/s, ratio "
                  << relayRates.back() / curlRates.back();
      }
    }
    std::cout << "\n";
  }
  const long rssBig = PeakRssKiB(b.pid());
  const long relayBig = PeakRssKiB(relay.pid());
  if (nginxPid > 0) {
    ::kill(nginxPid, SIGTERM);
    ::waitpid(nginxPid, nullptr, 0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::cout << "relay v2 median: " << median(relayRates) << " MB/s\n";
  if (!curlRates.empty()) {
    std::cout << "curl PUT+GET median: " << median(curlRates) << " MB/s, ratio "
              << median(relayRates) / median(curlRates) << "\n";
  }
  const long diff = (rssBig - rssSmall) / 1024;
  std::cout << "B peak RSS 64 MiB: " << rssSmall << " KiB, " << mib << " MiB: " << rssBig
            << " KiB (difference " << diff << " MiB, " << (std::labs(diff) <= 8 ? "within" : "over")
            << " 8 MiB)\n";
  std::cout << "murvane-relay peak RSS 64 MiB: " << relaySmall << " KiB, " << mib
            << " MiB: " << relayBig << " KiB\n";
  (void)b.Stop();
  return 0;
}

}  // namespace
}  // namespace murvane::e2e

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  return murvane::e2e::Main(mib, std::max(runs, 1));
}
