// Benchmarks of the tray (on demand: ninja shell_bench): 100,000 posted
// actions through the queue to the UI thread, a menu of 200 devices built,
// and (with a display) the drop zone's hover tick when nothing changed;
// then the shortcuts and the taskbar progress entry (their own files).
// Targets: the posts run under 100,000 queued actions; the menu is built
// in under 20 ms; a hover tick with nothing changed takes under 0.2 ms and
// paints nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/signals.h"
#include "platform/gtk_session.h"
#include "shell/drop_zone.h"
#include "shell/tray_app.h"
#include "shell/tray_menu.h"

using namespace murvane;
namespace murvane::shell {
void benchShortcuts();      // shortcut_bench.cpp
void benchProgressPanel();  // progress_bench.cpp
}  // namespace murvane::shell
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

// The hover tick on the real pointer (an X round trip) over a shown zone.
void benchHover() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0' || !platform::InitGtkX11()) {
    std::printf("hover tick: no display, skipped\n");
    return;
  }
  platform::ManualUiLoop loop;
  loop.bindCurrentThread();
  platform::GtkPointerScreen screen;
  app::Callbacks cb;
  cb.GetMenuState = [] {
    app::MenuState st;
    for (int i = 0; i < 3; ++i) {
      app::TargetOption t;
      t.DeviceID = "device-" + std::to_string(i);
      t.Number = i + 1;
      t.Online = true;
      t.Allowed = 4;
      st.Targets.push_back(t);
    }
    return st;
  };
  platform::RecordingDropWindow* window = nullptr;
  auto zone = shell::newDropZoneOverlay(
      {.loop = loop, .screen = screen, .cb = cb, .post = [](auto) {}, .go = [](auto) {}},
      [&](const platform::WindowOptions& o) {
        auto w = std::make_unique<platform::RecordingDropWindow>(o);
        window = w.get();
        return w;
      });
  if (!zone) return;
  (*zone)->show(false);
  (*zone)->updateHoverFromCursor();
  const int paints = window->inner().invalidations();
  constexpr int kTicks = 2000;
  const auto start = clock_type::now();
  for (int i = 0; i < kTicks; ++i) (*zone)->updateHoverFromCursor();
  std::printf("hover tick, nothing changed: %.4f ms each, %d paints\n",
              ms(clock_type::now() - start) / kTicks, window->inner().invalidations() - paints);
}

}  // namespace

int main() {
  benchPosts();
  benchMenu();
  benchHover();
  shell::benchShortcuts();
  shell::benchProgressPanel();
  return 0;
}
