// Benchmark (never part of the test suite): a chunked relay item of 1 GiB
// (or the MiB given) from A's online sender through murvane-relay on
// 127.0.0.1 over TLS to a receiving relay client B in this process, beside
// curl PUT then GET of the same file to Debian's nginx over HTTPS when it
// is installed, the two alternated. Prints the MB/s of each and their
// ratio, the CPU time of this process (A and B together) per run, and the
// process's peak RSS for the large item against that for 64 MiB.
//
//   relay_receive_bench [MiB]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include "net/tls.h"
#include "p2p/send.h"
#include "relay/bench_nginx.h"
#include "relay/receiving_client.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/sender.h"

namespace murvane::e2e {
namespace {

void WriteRandomFile(const fs::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::string buf(1 << 20, '\0');
  for (int64_t left = size; left > 0;) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, 8);
    }
    const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
}

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds of curl PUT then GET of file, or -1.
double CurlPutGet(int port, const fs::path& file) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/upload.bin";
  auto run = [](const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string code;
    char buf[64];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
      code += buf;
    }
    if (p != nullptr) {
      ::pclose(p);
    }
    return code;
  };
  auto start = std::chrono::steady_clock::now();
  std::string put = run("curl -sk -o /dev/null -w '%{http_code}' -T " + file.string() + " " + url);
  std::string get = run("curl -sk -o /dev/null -w '%{http_code}' " + url);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if ((put != "201" && put != "204") || get != "200") {
    std::cerr << "curl answered " << put << " / " << get << "\n";
    return -1;
  }
  return s;
}

int Run(int64_t mib) {
  RelayProcess relay;
  if (!relay.Start() || !relay.WaitListening()) {
    std::cerr << "murvane-relay did not start\n";
    return 1;
  }
  auto roots = net::RootStore::FromPem(relay.CertPEM());
  if (!roots) {
    return 1;
  }
  const std::string server = "https://127.0.0.1:" + std::to_string(relay.port());
  DeviceB b(relay.dir() / "b", server, relay.Token(), *roots);
  b.Start();
  if (!b.Online()) {
    std::cerr << "device B did not connect\n";
    return 1;
  }
  config::Config cfgA;
  cfgA.DeviceID = "pc-a";
  cfgA.DeviceName = "Work PC";
  cfgA.Token = relay.Token();
  cfgA.ServerURL = server;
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
  // Seconds from the send's start until the item is in B's receive folder.
  auto send = [&](const fs::path& path, int64_t size) -> double {
    std::string name = "item-" + std::to_string(++sent) + ".bin";
    fs::path named = relay.dir() / name;
    fs::create_hard_link(path, named);
    auto start = std::chrono::steady_clock::now();
    auto info = sender::relaySourceInfo(named.string());
    auto r =
        a->SendSelectedFiles(Context::Background(), target, {named.string()}, "share", {*info});
    if (!r.ok()) {
      std::cerr << "send failed: " << r.err->message() << "\n";
      return -1;
    }
    fs::path landed = relay.dir() / "b" / "Received" / name;
    while (!fs::exists(landed) || fs::file_size(landed) != uint64_t(size)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::minutes(10)) {
        std::cerr << "item did not land\n";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(landed);
    fs::remove(named);
    return s;
  };

  const int64_t small = 64LL << 20;
  const int64_t big = mib << 20;
  fs::path smallFile = relay.dir() / "small.bin";
  fs::path bigFile = relay.dir() / "big.bin";
  WriteRandomFile(smallFile, small);
  WriteRandomFile(bigFile, big);

  ResetPeakRss();
  if (send(smallFile, small) < 0) {
    return 1;
  }
  long rssSmall = PeakRssKiB();

  const std::string nginx = NginxBinary();
  pid_t nginxPid = -1;
  int nginxPort = relay.port() + 1;
  if (nginx.empty()) {
    std::cout << "nginx is not installed: no curl comparison\n";
  } else {
    nginxPid = StartNginx(nginx, relay.dir() / "nginx", nginxPort,
                          relay.data() / "tls" / "cert.pem", relay.data() / "tls" / "key.pem");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  double best = 0;
  double curlBest = 0;
  double cpu = 0;
  ResetPeakRss();
  for (int round = 0; round < 2; ++round) {
    double cpuBefore = CpuSeconds();
    double s = send(bigFile, big);
    if (s < 0) {
      return 1;
    }
    cpu = CpuSeconds() - cpuBefore;
    best = std::max(best, MBps(big, s));
    std::cout << "relay v2 round " << round + 1 << ": " << MBps(big, s) << " MB/s, CPU " << cpu
              << " s\n";
    if (nginxPid > 0) {
      double c = CurlPutGet(nginxPort, bigFile);
      if (c > 0) {
        // PUT and GET each move the file once, as the relay item does.
        curlBest = std::max(curlBest, MBps(big, c));
        std::cout << "curl PUT+GET round " << round + 1 << ": " << MBps(big, c) << " MB/s\n";
      }
    }
  }
  long rssBig = PeakRssKiB();
  if (nginxPid > 0) {
    ::kill(nginxPid, SIGTERM);
    ::waitpid(nginxPid, nullptr, 0);
  }
  std::cout << "relay v2 best: " << best << " MB/s\n";
  if (curlBest > 0) {
    std::cout << "curl PUT+GET best: " << curlBest << " MB/s, ratio " << best / curlBest << "\n";
  }
  std::cout << "peak RSS 64 MiB: " << rssSmall << " KiB, " << mib << " MiB: " << rssBig
            << " KiB (difference " << (rssBig - rssSmall) / 1024 << " MiB)\n";
  return 0;
}

}  // namespace
}  // namespace murvane::e2e

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  return murvane::e2e::Run(mib);
}
