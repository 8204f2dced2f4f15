// Benchmarks of the keyboard shortcuts (part of shell_bench): an unmatched
// key event through the dispatch with three global keys, and, on a
// display, the local hook's grabs following an active-window change
// (three combinations grabbed and let go, each in four lock states).
// Targets: an unmatched event under 0.1 ms; a re-grab under 2 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/gtk_session.h"
#include "shell/shortcut_grabs.h"
#include "shell/shortcut_keys.h"

namespace murvane::shell {

namespace {
using clock_type = std::chrono::steady_clock;
double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

void benchShortcuts() {
  const char* display = std::getenv("DISPLAY");
  const bool x = display != nullptr && display[0] != '\0' && platform::InitGtkX11();
  platform::ScriptedGlobalKeys scripted;
  platform::GdkGlobalKeys real;
  platform::GlobalKeys& keys = x ? static_cast<platform::GlobalKeys&>(real) : scripted;
  shortcutKeys sk;
  keyGrabTable grabs(keys, [&](uint32_t k) { sk.forgetKeycode(k); });
  sk.ops = grabs.ops();
  sk.dispatch.keycodeFor = [&](uint32_t vk) { return keys.keycodeForVK(vk); };
  sk.dispatch.foreground = [] { return uint64_t{1}; };
  sk.dispatch.isShell = [](uint64_t w) { return w == 1; };
  sk.dispatch.fire = [](int, uint64_t, uint32_t) {};
  config::Config cfg;
  cfg.FilesKey = "Ctrl+Alt+K";
  cfg.ClipboardKey = "Ctrl+Alt+C";
  cfg.PullKey = "Ctrl+Alt+V";
  cfg.HotkeysGlobal = true;
  if (auto st = sk.initialize(cfg); !st) {
    std::printf("shortcuts: %s, skipped\n", st.error().message().c_str());
    return;
  }
  constexpr int kEvents = 100000;
  const uint32_t other = keys.keycodeForVK('Q');
  const auto start = clock_type::now();
  for (int i = 0; i < kEvents; ++i) {
    sk.onKey({(i & 1) == 0, other, platform::kModCtrl, static_cast<uint32_t>(i)});
  }
  std::printf("shortcut dispatch, unmatched: %.5f ms per event\n",
              ms(clock_type::now() - start) / kEvents);
  sk.cleanup();
  if (!x) {
    std::printf("shortcut re-grab: no display, skipped\n");
    return;
  }
  cfg.HotkeysGlobal = false;
  if (auto st = sk.initialize(cfg); !st) {
    std::printf("shortcut re-grab: %s, skipped\n", st.error().message().c_str());
    return;
  }
  constexpr int kRounds = 200;
  const auto regrab = clock_type::now();
  for (int i = 0; i < kRounds; ++i) {
    grabs.follow(sk.hookWants(1));  // a shell window in front
    grabs.follow(sk.hookWants(0));  // none
  }
  std::printf("shortcut re-grab on an active-window change: %.3f ms each\n",
              ms(clock_type::now() - regrab) / (2 * kRounds));
  sk.cleanup();
}

}  // namespace murvane::shell
