// Benchmark (not a test): how long murvane takes from spawn until its tray
// is up (the home page it opens once ready), and from SIGTERM until it has
// exited, as medians of 20 runs in fresh temporary folders.
//
//   ninja -C build-bench startup_bench && build-bench/tests/startup_bench [runs]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "murvane_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<double> ready, stop;
  std::mt19937 pick(std::random_device{}());
  for (int i = 0; i < runs; ++i) {
    murvane::e2e::MurvaneProcess m;
    std::filesystem::create_directories(m.data());
    int port = std::uniform_int_distribution<int>(20000, 30000)(pick);
    if (!murvane::WriteFileAtomic(m.data() / "config.json",
                                  "{\"lan_port\": " + std::to_string(port) + "}\n", 0600)) {
      std::fprintf(stderr, "cannot write the configuration\n");
      return 1;
    }
    auto t0 = Clock::now();
    if (!m.Start()) {
      std::fprintf(stderr, "cannot start murvane\n");
      return 1;
    }
    // Polled every millisecond: the home page is opened right after ready.
    auto until = t0 + 20s;
    while (m.LogCount("desktop window not available: page=home") == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    auto t1 = Clock::now();
    if (t1 >= until) {
      std::fprintf(stderr, "run %d: the tray did not come up\n", i);
      return 1;
    }
    ::kill(m.pid(), SIGTERM);
    int status = -2;
    for (;;) {
      int raw = 0;
      if (::waitpid(m.pid(), &raw, WNOHANG) == m.pid()) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    auto t2 = Clock::now();
    if (status != 0) {
      std::fprintf(stderr, "run %d: exit status %d\n", i, status);
      return 1;
    }
    ready.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    stop.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("spawn to ready: median %.1f ms over %d runs\n", Median(ready), runs);
  std::printf("SIGTERM to exit: median %.1f ms over %d runs\n", Median(stop), runs);
  return 0;
}
