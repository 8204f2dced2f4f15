// Benchmark (not a test): what murvane costs while thousands of TLS
// connections sit idle on its LAN port. Starts the real program, opens the
// connections from many loopback addresses, and prints its resident memory
// and thread count before and while they are held, with how many it kept
// (the rest it closes at once, past its connection bounds).
//
//   ninja -C build-bench idle_hold_bench && build-bench/tests/idle_hold_bench [connections]
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "murvane_process.h"
#include "support/idle_tls.h"

using namespace murvane;

namespace {

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as a number.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 5000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  e2e::MurvaneProcess m;
  if (!m.Start() || !m.WaitListening()) {
    std::fprintf(stderr, "murvane did not start\n");
    return 1;
  }
  const int port = std::stoi(m.Port());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idleRss = StatusField(m.pid(), "VmRSS");
  long idleThreads = StatusField(m.pid(), "Threads");

  std::vector<std::string> sources;
  for (int i = 2; i < 2 + 100; ++i) {
    sources.push_back("127.0.0." + std::to_string(i));
  }
  auto start = std::chrono::steady_clock::now();
  testing::IdleTlsConnections held(port, n, sources);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long heldRss = StatusField(m.pid(), "VmRSS");
  long heldThreads = StatusField(m.pid(), "Threads");
  size_t open = held.stillOpen();

  std::printf("connections attempted %zu, handshaken %zu in %.1f s, kept open %zu\n", n,
              held.handshaken(), seconds, open);
  std::printf("murvane idle:    RSS %6.1f MiB, %ld threads\n", idleRss / 1024.0, idleThreads);
  std::printf("murvane holding: RSS %6.1f MiB (+%.1f MiB), %ld threads (+%ld)\n", heldRss / 1024.0,
              (heldRss - idleRss) / 1024.0, heldThreads, heldThreads - idleThreads);
  std::printf("goal: RSS +64 MiB at most, no thread per connection\n");
  m.Stop();
  return 0;
}
