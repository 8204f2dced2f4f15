// The progress panel inside the tray on the recording port: the menu item
// opens the panel's own list only without OnTransfers, the 250 ms tick puts
// the ring entry up while the core reports a frame, and a reported desktop
// window is taken off the taskbar meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/signals.h"
#include "shell/tray_app.h"
#include "shell/tray_menu.h"

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;

// What the fake window records. The UI thread writes it while the test thread reads, hence the
// atomics, and shared ownership keeps it readable after the tray has destroyed the window.
struct panelState {
  std::atomic<int> restores{0};
  std::atomic<bool> iconic{false};
  std::atomic<int> icons{0};
};

struct recordingPanelWindow final : panelWindow {
  explicit recordingPanelWindow(std::shared_ptr<panelState> s) : st(std::move(s)) {}
  void place(const platform::Rect&) override {}
  // iconic stands for the entry being up: showing minimized sets it, and both hiding and restoring
  // clear it. Only restore counts as opening the list.
  void showMinimized() override { st->iconic = true; }
  void hide() override { st->iconic = false; }
  void restore() override {
    st->iconic = false;
    ++st->restores;
  }
  void invalidate() override {}
  void setIcon(const platform::RgbaImage&) override { ++st->icons; }
  std::shared_ptr<panelState> st;
};

struct entryTaskbar final : desktopTaskbar {
  std::shared_ptr<std::atomic<int>> detachedWindow;
  // Accepts one window and pid pair, so a test has to report exactly 77 and 4242 for the desktop
  // window to be taken as real.
  bool valid(const desktopWindowRef& w) override { return w.window == 77 && w.pid == 4242; }
  bool setDetached(const desktopWindowRef& w, bool d) override {
    *detachedWindow = d ? static_cast<int>(w.window) : 0;
    return true;
  }
  void activate(const desktopWindowRef&) override {}
  std::optional<platform::MonitorInfo> monitorOf(const desktopWindowRef&) override {
    return std::nullopt;
  }
};

struct panelRig {
  std::shared_ptr<panelState> st = std::make_shared<panelState>();
  std::shared_ptr<std::atomic<int>> detachedWindow = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<trayApp> tray;
  std::thread ui;

  // Builds the tray on recording parts but does not run it, which leaves a test time to set
  // callbacks before start(); the panel looks at OnTransfers once, when it is created.
  panelRig() {
    uiPort port;
    port.loop = std::make_unique<platform::ManualUiLoop>();
    port.icon = std::make_unique<platform::RecordingTrayIcon>();
    port.makeWindow = [](const platform::WindowOptions& o) {
      return std::make_unique<platform::RecordingWindow>(o);
    };
    port.screen = std::make_unique<platform::FixedScreen>(
        platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, 96);
    port.theme = std::make_unique<platform::FixedTheme>(false);
    port.dialogs = std::make_unique<platform::RecordingDialogs>();
    // The lambda holds its own reference to the state, so each window made writes to the same
    // record the test reads.
    port.makePanelWindow = [s = st](panelEvents) {
      return std::make_unique<recordingPanelWindow>(s);
    };
    port.makeTaskbar = [d = detachedWindow] {
      auto t = std::make_unique<entryTaskbar>();
      t->detachedWindow = d;
      return t;
    };
    tray = std::make_shared<trayApp>(std::move(port), "Murvane");
  }
  ~panelRig() {
    // Quit ends Run, and the join must follow before the members go, since the thread uses this. A
    // rig that was never started has no thread to join.
    tray->Quit();
    if (ui.joinable()) ui.join();
  }
  void start() {
    ui = std::thread([this] { (void)tray->Run(); });
    // The test may go on only when the tray is ready. A failed ASSERT leaves this helper, not the
    // test that called it.
    ASSERT_TRUE(tray->ready().WaitFor(5s));
  }
  void onUI(std::function<void()> fn) {
    Latch done;
    // Runs fn on the UI thread and waits for it, so the panel is inspected on the thread that uses
    // it and its effects are visible once this returns.
    tray->postUI([&] {
      fn();
      done.Fire();
    });
    ASSERT_TRUE(done.WaitFor(5s));
  }
};

template <class F>
bool eventually(F f) {
  // Polls for at least 3 seconds, room for about a dozen ticks of 250 ms.
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TrayPanel, MenuItemOpensTheListOnlyWithoutOnTransfers) {
  panelRig rig;
  rig.start();
  rig.onUI([&] {
    rig.tray->handleCommand(kCmdTransfers, {});
    ASSERT_NE(rig.tray->panel(), nullptr);
    EXPECT_TRUE(rig.tray->panel()->opened());
  });
  EXPECT_EQ(rig.st->restores, 1);

  panelRig bound;
  std::atomic<int> opened{0};
  // Must be set before start(), as createProgressPanel decides then whether the panel gets an
  // onTransfers.
  bound.tray->cb.OnTransfers = [&] { ++opened; };
  bound.start();
  bound.onUI([&] {
    bound.tray->handleCommand(kCmdTransfers, {});
    EXPECT_FALSE(bound.tray->panel()->opened());
  });
  // Polled because the callback is handed to start() and need not have run when the command
  // returns.
  EXPECT_TRUE(eventually([&] { return opened == 1; }));
  EXPECT_EQ(bound.st->restores, 0);
}

TEST(TrayPanel, TickShowsTheRingEntryAndDetachesTheDesktopWindow) {
  panelRig rig;
  std::atomic<bool> running{true};
  rig.tray->cb.OnTransfers = [] {};
  rig.tray->cb.TaskbarFrame = [&] {
    return std::pair{running ? app::TaskbarFrame{"running", 30, "#00C853"} : app::TaskbarFrame{},
                     true};
  };
  rig.start();
  rig.tray->SetDesktopWindow(77, 4242);
  // Both effects are awaited together: the entry comes up and the desktop window is detached.
  EXPECT_TRUE(eventually([&] { return rig.st->iconic.load() && *rig.detachedWindow == 77; }));
  EXPECT_EQ(rig.st->icons, 1);
  running = false;
  // An empty frame has to undo both, hiding the entry and giving the desktop window its place
  // back.
  EXPECT_TRUE(eventually([&] { return !rig.st->iconic.load() && *rig.detachedWindow == 0; }));
}

}  // namespace
}  // namespace murvane::shell
