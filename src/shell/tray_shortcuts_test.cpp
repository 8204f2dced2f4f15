// The tray's shortcut entry points on a scripted keyboard and raw mouse,
// run on the tray's own thread: apply around a save (and its rollback),
// capture on and off with the gesture and the 30 s notice, the calls'
// errors, and a key that reaches its callback.
#include <gtest/gtest.h>

#include <thread>

#include "core/signals.h"
#include "shell/tray_app.h"

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;
using platform::kModAlt;
using platform::kModCtrl;
constexpr uint32_t kCtrlAlt = kModCtrl | kModAlt;
constexpr uint32_t kK = 0x4B, kC = 0x43, kV = 0x56;

// The callbacks run on executor tasks: their effects are waited for.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 250 && !pred(); ++i) std::this_thread::sleep_for(20ms);
  return pred();
}

struct keysRig {
  FakeClock clock;
  platform::ScriptedGlobalKeys* keys = nullptr;
  platform::ScriptedRawMouse* raw = nullptr;
  platform::RecordingToasts* toasts = nullptr;
  std::shared_ptr<trayApp> tray;
  std::thread ui;
  app::MenuState state;
  config::Config cfg;
  std::atomic<int> pushes{0}, pulls{0};

  keysRig() {
    uiPort port;
    port.clock = &clock;
    port.loop = std::make_unique<platform::ManualUiLoop>(clock);
    port.icon = std::make_unique<platform::RecordingTrayIcon>();
    port.makeWindow = [](const platform::WindowOptions& o) {
      return std::make_unique<platform::RecordingWindow>(o);
    };
    port.screen = std::make_unique<platform::FixedScreen>(
        platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, 96);
    port.theme = std::make_unique<platform::FixedTheme>(false);
    port.dialogs = std::make_unique<platform::RecordingDialogs>();
    auto t = std::make_unique<platform::RecordingToasts>();
    toasts = t.get();
    port.toasts = std::move(t);
    auto screen = std::make_unique<platform::ScriptedPointerScreen>();
    screen->monitors_ = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    port.drop.pointer = std::move(screen);
    port.drop.makeDropWindow = [](const platform::WindowOptions& o) {
      return std::make_unique<platform::RecordingDropWindow>(o);
    };
    auto r = std::make_unique<platform::ScriptedRawMouse>();
    raw = r.get();
    port.drop.rawMouse = std::move(r);
    auto k = std::make_unique<platform::ScriptedGlobalKeys>();
    keys = k.get();
    port.keys = std::move(k);
    tray = std::make_shared<trayApp>(std::move(port), "Murvane");
    state.HotkeyEnabled = true;
    state.QuickSendHotkey = "Ctrl+Shift+MouseLeft";
    cfg.HotkeysGlobal = true;
    cfg.ClipboardKey = "Ctrl+Alt+C";
    cfg.PullKey = "Ctrl+Alt+V";
    tray->cb.GetMenuState = [this] { return state; };
    tray->cb.GetKeys = [this] { return cfg; };
    tray->cb.OnPushClipboard = [this] { ++pushes; };
    tray->cb.OnPullClipboard = [this] { ++pulls; };
  }
  ~keysRig() {
    tray->Quit();
    if (ui.joinable()) ui.join();
  }
  void start() {
    ui = std::thread([this] { (void)tray->Run(); });
    ASSERT_TRUE(tray->ready().WaitFor(5s));
  }
  void onUI(const std::function<void()>& fn) {
    Latch done;
    tray->postUI([&] {
      fn();
      done.Fire();
    });
    ASSERT_TRUE(done.WaitFor(5s));
  }
  std::vector<uint64_t> ids() {
    std::vector<uint64_t> out;
    onUI([&] {
      for (const auto& [id, _] : tray->shortcuts().st.ids) out.push_back(id);
    });
    return out;
  }
  bool holds(uint32_t vk) {
    bool h = false;
    onUI([&] { h = keys->holds(vk, kCtrlAlt); });
    return h;
  }
  int balloons(const std::string& title) const {
    int n = 0;
    for (const auto& s : toasts->all()) n += s.balloon && s.title == title ? 1 : 0;
    return n;
  }
};

TEST(TrayShortcuts, BeforeTheTrayWindowExistsNothingChanges) {
  keysRig rig;
  bool saved = false;
  Status st = rig.tray->ApplyShortcuts(rig.cfg, [&] {
    saved = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "托盘尚未就绪");
  EXPECT_FALSE(saved);
  Status cap = rig.tray->SetShortcutCapture(true);
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "托盘尚未就绪");
  EXPECT_TRUE(rig.keys->held.empty());
}

TEST(TrayShortcuts, StartUpRegistersAndAKeyReachesItsCallbackOncePerPress) {
  keysRig rig;
  rig.start();
  EXPECT_EQ(rig.ids(), (std::vector<uint64_t>{100, 101}));
  rig.onUI([&] {
    rig.keys->key(true, kC, kCtrlAlt);
    rig.keys->key(true, kC, kCtrlAlt);  // held: nothing more
    rig.keys->key(false, kC, kCtrlAlt);
    rig.keys->key(true, kV, kCtrlAlt);
  });
  EXPECT_TRUE(eventually([&] { return rig.pushes == 1 && rig.pulls == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.pushes, 1);
}

TEST(TrayShortcuts, AFailingSaveRestoresTheOldIdsAndReturnsTheSaveError) {
  keysRig rig;
  rig.start();
  ASSERT_EQ(rig.ids(), (std::vector<uint64_t>{100, 101}));
  config::Config next = rig.cfg;
  next.PullKey = "";
  next.FilesKey = "Ctrl+Alt+K";
  const Error saveError("disk full");
  Status st = rig.tray->ApplyShortcuts(next, [&]() -> Status { return Fail(saveError); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(saveError));
  EXPECT_EQ(rig.ids(), (std::vector<uint64_t>{100, 101}));
  EXPECT_TRUE(rig.holds(kC));
  EXPECT_TRUE(rig.holds(kV));
  EXPECT_FALSE(rig.holds(kK));
  // The same change saved: C keeps 100, K is new, V goes.
  ASSERT_TRUE(rig.tray->ApplyShortcuts(next, [] { return Ok(); }));
  EXPECT_EQ(rig.ids(), (std::vector<uint64_t>{100, 103}));
  EXPECT_FALSE(rig.holds(kV));
  // A parse error is returned before anything is touched.
  config::Config bad = next;
  bad.PullKey = "Ctrl+Alt+K";
  Status dup = rig.tray->ApplyShortcuts(bad, nullptr);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "快捷键 \"Ctrl+Alt+K\" 重复");
}

TEST(TrayShortcuts, CaptureSuspendsEverythingAndItsEndRegistersUnderNewIds) {
  keysRig rig;
  rig.start();
  bool gestureOn = false;
  rig.onUI([&] { gestureOn = rig.tray->gesture()->legacyHotkeyActive; });
  ASSERT_TRUE(gestureOn);

  ASSERT_TRUE(rig.tray->SetShortcutCapture(true));
  ASSERT_TRUE(rig.tray->SetShortcutCapture(true));  // a second on: nothing
  EXPECT_TRUE(rig.ids().empty());
  EXPECT_FALSE(rig.holds(kC));
  rig.onUI([&] {
    EXPECT_FALSE(rig.tray->gesture()->legacyHotkeyActive);
    EXPECT_EQ(rig.tray->gesture()->mouseHook.hookHandle, 0U);
    rig.keys->key(true, kC, kCtrlAlt);
  });
  // Applying while capturing records the set and registers nothing.
  config::Config next = rig.cfg;
  next.FilesKey = "Ctrl+Alt+K";
  ASSERT_TRUE(rig.tray->ApplyShortcuts(next, [] { return Ok(); }));
  EXPECT_TRUE(rig.ids().empty());
  EXPECT_FALSE(rig.holds(kK));
  // The notice once, at 30 s.
  rig.clock.Advance(29s);
  rig.onUI([] {});
  EXPECT_EQ(rig.balloons("快捷键录制超时"), 0);
  rig.clock.Advance(2s);
  EXPECT_TRUE(eventually([&] { return rig.balloons("快捷键录制超时") == 1; }));
  rig.clock.Advance(60s);
  rig.onUI([] {});
  EXPECT_EQ(rig.balloons("快捷键录制超时"), 1);

  ASSERT_TRUE(rig.tray->SetShortcutCapture(false));
  ASSERT_TRUE(rig.tray->SetShortcutCapture(false));  // a second off: nothing
  // 102 to 104 went to the stage the capture discarded.
  EXPECT_EQ(rig.ids(), (std::vector<uint64_t>{105, 106, 107}));
  EXPECT_TRUE(rig.holds(kK));
  rig.onUI([&] {
    EXPECT_TRUE(rig.tray->gesture()->legacyHotkeyActive);
    EXPECT_NE(rig.tray->gesture()->mouseHook.hookHandle, 0U);
    rig.keys->key(false, kC, kCtrlAlt);
    rig.keys->key(true, kC, kCtrlAlt);
  });
  EXPECT_TRUE(eventually([&] { return rig.pushes == 1; }));
}

TEST(TrayShortcuts, ACallOnTheUIThreadFailsAtOnce) {
  keysRig rig;
  rig.start();
  Status st = Ok();
  bool ran = false;
  rig.onUI([&] {
    st = rig.tray->shortcutOnUI([&] {
      ran = true;
      return Ok();
    });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shortcut call on the UI thread");
  EXPECT_FALSE(ran);
}

TEST(TrayShortcuts, LocalClipboardKeysAlsoWorkInTheDesktopWindowWhileItsPidMatches) {
  keysRig rig;
  rig.cfg.HotkeysGlobal = false;
  rig.keys->windows[50] = platform::WindowFacts{true, false, "Murvane", 4242, ""};
  rig.start();
  rig.tray->SetDesktopWindow(50, 4242);
  rig.onUI([&] { rig.keys->activate(50); });
  EXPECT_TRUE(rig.holds(kC));
  rig.onUI([&] { rig.keys->key(true, kC, kCtrlAlt); });
  EXPECT_TRUE(eventually([&] { return rig.pushes == 1; }));
  // Another process now owns that window id: the record no longer holds.
  rig.onUI([&] {
    rig.keys->key(false, kC, kCtrlAlt);
    rig.keys->windows[50].pid = 999;
    rig.keys->activate(50);
  });
  EXPECT_FALSE(rig.holds(kC));
}

}  // namespace
}  // namespace murvane::shell
