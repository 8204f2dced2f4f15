// Benchmark of the raw mouse reader (on demand: ninja platform_bench, with
// a display and xdotool): the process's CPU time while xdotool moves the
// pointer continuously with the followed button up, so that every motion
// is read and dropped. Target: the reader under 1 % of one core.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/raw_mouse.h"

using namespace murvane;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("raw mouse reader: no display, skipped\n");
    return 0;
  }
  platform::XiRawMouse raw;
  if (auto st = raw.open(); !st) {
    std::printf("raw mouse reader: %s\n", st.error().message().c_str());
    return 1;
  }
  int posts = 0;
  raw.forward([&](std::function<void()>) { ++posts; }, [](platform::RawMouseEvent) {}, 1);
  // Two thousand relative moves, back and forth, a millisecond apart: a
  // fast mouse's rate for about two seconds.
  std::string cmd = "xdotool";
  for (int i = 0; i < 1000; ++i) {
    cmd += " mousemove_relative -- 3 0 sleep 0.001 mousemove_relative -- -3 0 sleep 0.001";
  }
  cmd += " >/dev/null 2>&1";
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::printf("raw mouse reader: xdotool failed\n");
    return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("raw mouse reader, button up: 2000 moves in %.2f s, %.2f %% CPU, %d posts\n", wall,
              100.0 * cpu / wall, posts);
  return 0;
}
