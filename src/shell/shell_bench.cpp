// Benchmarks of the tray (on demand: ninja shell_bench): 100,000 posted
// actions through the queue to the UI thread, and a menu of 200 devices
// built. Targets: the posts run under 100,000 queued actions; the menu is
// built in under 20 ms.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/signals.h"
#include "shell/tray_app.h"
#include "shell/tray_menu.h"

using namespace murvane;
using clock_type = std::chrono::steady_clock;

namespace {

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void benchPosts() {
  shell::uiPort port;
  port.loop = std::make_unique<platform::ManualUiLoop>();
  port.icon = std::make_unique<platform::RecordingTrayIcon>();
  port.makeWindow = [](const platform::WindowOptions& o) {
    return std::make_unique<platform::RecordingWindow>(o);
  };
  port.screen = std::make_unique<platform::FixedScreen>(std::nullopt, 96);
  port.theme = std::make_unique<platform::FixedTheme>();
  port.dialogs = std::make_unique<platform::RecordingDialogs>();
  auto tray = std::make_shared<shell::trayApp>(std::move(port), "bench");
  std::thread ui([&] { (void)tray->Run(); });
  tray->ready().Wait();
  constexpr int kPosts = 100000;
  int ran = 0;
  Latch done;
  const auto start = clock_type::now();
  for (int i = 0; i < kPosts; ++i) {
    tray->postUI([&] {
      if (++ran == kPosts) done.Fire();
    });
  }
  done.Wait();
  std::printf("postUI: %d actions in %.1f ms (%.0f ns each)\n", kPosts,
              ms(clock_type::now() - start), ms(clock_type::now() - start) * 1e6 / kPosts);
  tray->Quit();
  ui.join();
}

void benchMenu() {
  app::MenuState st;
  for (int i = 0; i < 200; ++i) {
    app::TargetOption t;
    t.Number = i + 1;
    t.DeviceID = "device-" + std::to_string(i);
    t.Name = "设备 " + std::to_string(i);
    t.Platform = "android";
    t.Presence = "在线";
    st.Targets.push_back(t);
  }
  const auto start = clock_type::now();
  constexpr int kRounds = 100;
  size_t items = 0;
  for (int r = 0; r < kRounds; ++r) items += shell::buildTrayMenu(st, true).items.size();
  std::printf("menu of 200 devices: %.3f ms per build (%zu items)\n",
              ms(clock_type::now() - start) / kRounds, items / kRounds);
}

}  // namespace

int main() {
  benchPosts();
  benchMenu();
  return 0;
}
