// Benchmark (built on demand: ninja sender_bench; run "sender_bench probe"):
// a LAN probe of eight addresses, seven of them black holes, beside a probe
// of the live one alone; and the cost of one throw-away probe (a fresh
// pinned client and connection each time).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/executor.h"
#include "sender/sender.h"
#include "standin/standin.h"

using namespace murvane;

namespace {

// A listener that never accepts: the client's TLS handshake waits forever.
int BlackHole(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 64);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

double MillisPerProbe(sender::Sender& s, const protocol::DeviceInfo& d, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (s.probeLANDetails(Context::Background(), true, d).addr.empty()) {
      std::fprintf(stderr, "probe found nothing\n");
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::milli>(took).count() / rounds;
}

}  // namespace

int RunProbeBench() {
  auto peer = standin::Server::Start({});
  if (!peer) {
    return 1;
  }
  (*peer)->Script("/api/v1/lan/ping", standin::Answer{.body = R"({"ok":true,"device_id":"p"})"});
  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);
  config::Config cfg;
  cfg.Token = "tok";
  auto s = sender::New([&] { return cfg; }, nullptr, {.Registry = &registry});
  std::string live = "127.0.0.1:" + std::to_string((*peer)->Port());
  protocol::DeviceInfo one;
  one.device_id = "p";
  one.lan_cert_fp = (*peer)->identity().fingerprint;
  one.lan_addrs = std::vector<std::string>{live};
  protocol::DeviceInfo eight = one;
  std::vector<int> holes;
  eight.lan_addrs->clear();
  for (int i = 0; i < 7; ++i) {
    int port = 0;
    holes.push_back(BlackHole(&port));
    eight.lan_addrs->push_back("127.0.0.1:" + std::to_string(port));
  }
  eight.lan_addrs->push_back(live);
  const int kRounds = 50;
  double alone = MillisPerProbe(*s, one, kRounds);
  double mixed = MillisPerProbe(*s, eight, kRounds);
  std::printf("probe, live address alone:          %.2f ms\n", alone);
  std::printf("probe, 7 black holes + live address: %.2f ms\n", mixed);
  std::printf("one throw-away probe:                %.2f ms\n", MillisPerProbe(*s, one, 1));
  for (int fd : holes) {
    ::close(fd);
  }
  return 0;
}
