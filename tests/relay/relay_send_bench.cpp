// Benchmark (never part of the test suite): a chunked relay upload of a
// large file (1 GiB unless given in MiB) to murvane-relay on 127.0.0.1
// with 12 workers and a receiving device that fetches six chunks at once
// and acknowledges every sixth (as murvane's download does),
// beside curl PUT of the same file to Debian's nginx over HTTPS, the two
// alternated. Prints the MB/s of each and their ratio, the most chunk
// buffers the sender held at once, and the peak RSS of the sender process
// and of murvane-relay for the large file against that for 64 MiB.
//
//   relay_send_bench [MiB]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "net/tls.h"
#include "p2p/send.h"
#include "relay/bench_nginx.h"
#include "relay/receiving_device.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/relay_upload.h"
#include "sender/sender.h"
#include "support/bench_util.h"

namespace murvane::e2e {
namespace {

using murvane::bench::PeakRssKiB;
using murvane::bench::ResetPeakRss;
using murvane::bench::WriteRandomFile;

double CurlPut(int port, const fs::path& file) {
  const std::string cmd = "curl -sk -o /dev/null -w '%{http_code}' -T " + file.string() +
                          " https://127.0.0.1:" + std::to_string(port) + "/upload.bin";
  auto start = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string code;
  char buf[64];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
    code += buf;
  }
  if (p != nullptr) {
    ::pclose(p);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (code != "201" && code != "204") {
    std::cerr << "curl PUT answered " << code << "\n";
    return -1;
  }
  return s;
}

int Run(int64_t mib) {
  RelayProcess relay;
  if (!relay.Start() || !relay.WaitListening()) {
    std::cerr << "murvane-relay did not start\n" << relay.Log();
    return 1;
  }
  auto roots = net::RootStore::FromPem(relay.CertPEM());
  if (!roots) {
    return 1;
  }
  config::Config cfg;
  cfg.DeviceID = "pc-bench";
  cfg.DeviceName = "Bench PC";
  cfg.Token = relay.Token();
  cfg.ServerURL = "https://127.0.0.1:" + std::to_string(relay.port());
  cfg.RelayMaxThreads = 12;
  protocol::DeviceInfo target;
  target.device_id = "phone-bench";
  target.name = "Phone";
  target.online = true;
  ReceivingDevice phone(relay, target.device_id, false);
  if (!phone.ok()) {
    std::cerr << "the receiving device has no session\n";
    return 1;
  }
  // As murvane's download does (it confirms at most six chunks late), so
  // that the receiver's one-by-one round trips do not stand in for the
  // upload's speed.
  phone.AckEvery(6);
  Executor executor(4);
  transfer::Registry registry(SystemClock(), executor);
  sender::Options o;
  o.Registry = &registry;
  o.RelayRoots = *roots;
  o.SendBatch = p2p::StandInSendBatch;
  auto s = sender::New([cfg] { return cfg; }, nullptr, o);

  const int64_t size = mib << 20;
  const fs::path big = relay.dir() / "big.bin";
  const fs::path small = relay.dir() / "small.bin";
  WriteRandomFile(big, size);
  WriteRandomFile(small, int64_t{64} << 20);
  auto send = [&](const fs::path& path) -> double {
    auto info = sender::relaySourceInfo(path.string());
    auto start = std::chrono::steady_clock::now();
    auto sent =
        s->SendSelectedFiles(Context::Background(), target, {path.string()}, "share", {*info});
    if (!sent.ok()) {
      std::cerr << "relay upload failed: " << sent.err->message() << "\n";
      return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  ResetPeakRss();
  ResetPeakRss(relay.pid());
  sender::resetRelayChunkBuffersPeak();
  if (send(small) < 0) {
    return 1;
  }
  const long rssSmall = PeakRssKiB();
  const long relaySmall = PeakRssKiB(relay.pid());

  const std::string nginx = NginxBinary();
  pid_t nginxPid = -1;
  int nginxPort = 0;
  if (nginx.empty()) {
    std::cout << "nginx is not installed (scripts/bench installs it): no curl comparison\n";
  } else {
    nginxPort = relay.port() + 1;
    nginxPid = StartNginx(nginx, relay.dir() / "nginx", nginxPort,
                          relay.data() / "tls" / "cert.pem", relay.data() / "tls" / "key.pem");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  ResetPeakRss();
  ResetPeakRss(relay.pid());
  sender::resetRelayChunkBuffersPeak();
  double relayBest = 0;
  double curlBest = 0;
  for (int round = 0; round < 2; ++round) {
    double r = send(big);
    if (r < 0) {
      return 1;
    }
    relayBest = std::max(relayBest, MBps(size, r));
    std::printf("relay v2 upload, round %d: %.1f MB/s\n", round + 1, MBps(size, r));
    if (nginxPid > 0) {
      double c = CurlPut(nginxPort, big);
      if (c > 0) {
        curlBest = std::max(curlBest, MBps(size, c));
        std::printf("curl PUT to nginx, round %d: %.1f MB/s\n", round + 1, MBps(size, c));
      }
    }
  }
  const long rssBig = PeakRssKiB();
  const long relayBig = PeakRssKiB(relay.pid());
  if (curlBest > 0) {
    std::printf("ratio relay / curl (best rounds): %.2f\n", relayBest / curlBest);
  }
  const int64_t peakBuffers = sender::relayChunkBuffersPeak();
  std::printf("chunk buffers held at most: %lld (bound %d = 12 workers x 512 KiB)\n",
              static_cast<long long>(peakBuffers), 12);
  std::printf(
      "peak RSS: %ld KiB for 64 MiB, %ld KiB for %lld MiB (difference %ld KiB, bound 8192)\n",
      rssSmall, rssBig, static_cast<long long>(mib), rssBig - rssSmall);
  // The relay holds a chunk per request in memory, whatever the item's size.
  std::printf(
      "murvane-relay peak RSS: %ld KiB for 64 MiB, %ld KiB for %lld MiB (difference %ld KiB)\n",
      relaySmall, relayBig, static_cast<long long>(mib), relayBig - relaySmall);
  if (nginxPid > 0) {
    ::kill(nginxPid, SIGTERM);
    ::waitpid(nginxPid, nullptr, 0);
  }
  return peakBuffers <= 12 && rssBig - rssSmall <= 8192 ? 0 : 1;
}

}  // namespace
}  // namespace murvane::e2e

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  return murvane::e2e::Run(mib);
}
