// Benchmarks of the taskbar progress entry (part of shell_bench): the ring
// icon drawn and encoded for a frame, and the panel's 250 ms tick while the
// frame stays the same. Targets: TaskbarIconDIB under 1 ms; an idle tick
// under 0.2 ms that draws no icon and repaints nothing.
#include <chrono>
#include <cstdio>

#include "app/send/send_flow.h"
#include "core/executor.h"
#include "shell/progress_panel.h"
#include "shell/taskbar_icon.h"
#include "shell/tray_icons.h"

namespace murvane::shell {
namespace {

using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A panel window that only counts what the panel asks of it.
struct countingWindow final : panelWindow {
  struct counts {
    int places = 0, shows = 0, hides = 0, restores = 0, paints = 0, icons = 0;
  };
  explicit countingWindow(counts* c) : n(c) {}
  void place(const platform::Rect&) override { ++n->places; }
  void showMinimized() override { ++n->shows; }
  void hide() override { ++n->hides; }
  void restore() override { ++n->restores; }
  void invalidate() override { ++n->paints; }
  void setIcon(const platform::RgbaImage&) override { ++n->icons; }
  counts* n;
};

void benchIcon() {
  (void)baseTrayIcon24();  // made once per process, not per frame
  constexpr int kFrames = 1000;
  size_t bytes = 0;
  const auto start = clock_type::now();
  for (int i = 0; i < kFrames; ++i) {
    bytes += TaskbarIconDIB(i % 101, i % 7 == 0 ? "paused" : "running", "#00C853").size();
  }
  const double each = ms(clock_type::now() - start) / kFrames;
  const auto made = clock_type::now();
  for (int i = 0; i < kFrames; ++i) {
    bytes += createIconFromDIB(TaskbarIconDIB(i % 101, "running", "#00C853"))->pixels.size();
  }
  std::printf("TaskbarIconDIB: %.4f ms per frame; with createIconFromDIB %.4f ms (%zu bytes)\n",
              each, ms(clock_type::now() - made) / kFrames, bytes);
}

// frameOf: the taskbar frame the panel asks for on each tick.
void benchIdleTick(const char* what, std::function<std::pair<app::TaskbarFrame, bool>()> frameOf) {
  countingWindow::counts n;
  platform::FixedScreen screen{platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, 96};
  progressPanelPorts p;
  p.makeWindow = [&n](panelEvents) { return std::make_unique<countingWindow>(&n); };
  p.screen = &screen;
  p.taskbarFrame = std::move(frameOf);
  p.onTransfers = [] {};
  p.post = [](std::function<void()> fn) { fn(); };
  progressPanel panel(std::move(p));
  panel.init();
  panel.tick();  // the first frame draws its icon and shows the entry
  const countingWindow::counts first = n;
  constexpr int kTicks = 20000;
  const auto start = clock_type::now();
  for (int i = 0; i < kTicks; ++i) {
    panel.tick();
  }
  const double each = ms(clock_type::now() - start) / kTicks;
  std::printf(
      "panel tick, frame unchanged, %s: %.5f ms each; %d icons, %d repaints, %d shows, %d "
      "places after the first\n",
      what, each, n.icons - first.icons, n.paints - first.paints, n.shows - first.shows,
      n.places - first.places);
}

}  // namespace

void benchProgressPanel() {
  benchIcon();
  const app::TaskbarFrame fixed{"running", 37, "#00C853"};
  benchIdleTick("fixed frame", [fixed] { return std::pair{fixed, true}; });

  // The application's own frame over a registry of 20 sends held part-way.
  Executor executor(1);
  transfer::Registry registry(SystemClock(), executor);
  std::vector<transfer::Task> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(registry.BeginForPeer("batch", i, 20, "f" + std::to_string(i) + ".bin", "B",
                                          1 << 20, true, "peer", "me"));
    tasks.back().SetBytes(1 << 18);
  }
  app::windowsSends flow;
  flow.senderOptions.Registry = &registry;
  benchIdleTick("20 sends in the registry", [&flow] { return flow.taskbarFrame(); });
  for (auto& t : tasks) t.Finish(true);
}

}  // namespace murvane::shell
