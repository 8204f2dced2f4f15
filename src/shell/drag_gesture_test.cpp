// The quick-send gesture: the hook procedure on scripted raw events with a
// fake clock (threshold, modifiers, late modifiers, the probe's ticks and
// report, the auto-hide after the drag), and applyHotkeyOnUIThread on a
// tray whose raw mouse is scripted (kept, replaced, defaulted, switched
// off, failing).
#include "shell/drag_gesture.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/drop_zone_test_util.h"
#include "shell/tray_app.h"

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;
using platform::RawMouseEvent;
using Kind = platform::RawMouseEvent::Kind;

struct gestureRig : droptest::zoneRig {
  platform::RecordingDragProbe* probe = nullptr;
  dragGesture gesture{{.loop = loop,
                       .screen = screen,
                       .post = [this](std::function<void()> fn) { posts.push_back(std::move(fn)); },
                       .zone = [this] { return zone.get(); }}};
  std::function<void()> stopProbe;

  explicit gestureRig(bool withProbe = true, const std::string& spec = "Ctrl+Shift+MouseLeft") {
    stopProbe = gesture.initDragProbe(withProbe ? platform::DragProbeFactory([this] {
      auto p = std::make_unique<platform::RecordingDragProbe>();
      probe = p.get();
      return p;
    })
                                                : platform::DragProbeFactory());
    gesture.mouseHook.hookHandle = 1;
    gesture.mouseHook.spec = *config::ParseHotkey(spec);
    gesture.legacyHotkeyActive = true;
    screen.pointer_ = platform::Point{500, 500};
  }
  void press(int button = 1) { gesture.lowLevelMouseProc({Kind::press, button}); }
  void release(int button = 1) {
    gesture.lowLevelMouseProc({Kind::release, button});
    runPosts();
  }
  void moveTo(int x, int y) {
    screen.pointer_ = platform::Point{x, y};
    gesture.lowLevelMouseProc({Kind::motion, 0});
    runPosts();
  }
  void hold(bool ctrl, bool shift, bool alt) { screen.mods_ = {ctrl, shift, alt}; }
};

TEST(DragGesture, ThresholdAndModifiers) {
  struct tcase {
    const char* name;
    platform::KeyModifiers held;
    int dx, dy;
    bool wantStart;
  };
  const std::vector<tcase> cases = {
      {"11 px right: nothing", {true, true, false}, 11, 0, false},
      {"11 px up: nothing", {true, true, false}, 0, -11, false},
      {"12 px: start", {true, true, false}, 12, 0, true},
      {"12 px left: start", {true, true, false}, -12, 3, true},
      {"with Alt too: nothing", {true, true, true}, 40, 40, false},
      {"Ctrl only: nothing", {true, false, false}, 40, 40, false},
  };
  for (const auto& c : cases) {
    gestureRig rig;
    rig.screen.mods_ = c.held;
    rig.press();
    rig.moveTo(500 + c.dx, 500 + c.dy);
    EXPECT_EQ(rig.gesture.mouseHook.dragVisible, c.wantStart) << c.name;
    EXPECT_EQ(rig.probe->shown, c.wantStart) << c.name;
    if (c.wantStart) {
      EXPECT_EQ(rig.gesture.ticksLeft(), kProbeTicks - 1) << c.name;
      EXPECT_EQ(rig.probe->lastX, 500 + c.dx - 32) << c.name;
      EXPECT_EQ(rig.probe->lastY, 500 + c.dy - 32) << c.name;
    }
  }
  // Another button, or no press first: nothing.
  gestureRig rig;
  rig.hold(true, true, false);
  rig.press(3);
  rig.moveTo(600, 600);
  EXPECT_FALSE(rig.gesture.mouseHook.dragVisible);
}

TEST(DragGesture, ModifiersPressedAfterTheButtonStartAtTheFirstMoveWithThem) {
  gestureRig rig;
  rig.press();
  rig.moveTo(540, 500);
  EXPECT_FALSE(rig.gesture.mouseHook.dragVisible);
  rig.hold(true, true, false);
  rig.moveTo(545, 500);
  EXPECT_TRUE(rig.gesture.mouseHook.dragVisible);
  EXPECT_TRUE(rig.probe->shown);
}

TEST(DragGesture, ProbeReportOpensTheZoneOnlyForFilesWithinTwelveTicks) {
  struct tcase {
    const char* name;
    int ticksFirst;  // 30 ms ticks before the report (the probe moved once at the start)
    bool files;
    bool wantOpen;
  };
  const std::vector<tcase> cases = {
      {"files at once", 0, true, true},
      {"files after the 11th move", 10, true, true},
      {"files after the 12th move", 11, true, false},
      {"text", 1, false, false},
  };
  for (const auto& c : cases) {
    gestureRig rig;
    rig.hold(true, true, false);
    rig.press();
    rig.moveTo(520, 500);
    for (int i = 0; i < c.ticksFirst; ++i) rig.advance(30ms);
    rig.probe->report(c.files);
    rig.runPosts();
    EXPECT_EQ(rig.zone->visible(), c.wantOpen) << c.name;
    EXPECT_EQ(rig.zone->dragDriven(), c.wantOpen) << c.name;
    EXPECT_FALSE(rig.probe->shown) << c.name;
    EXPECT_EQ(rig.gesture.ticksLeft(), 0) << c.name;
  }
  // The probe follows the pointer at most twelve times, then hides.
  gestureRig rig;
  rig.hold(true, true, false);
  rig.press();
  rig.moveTo(520, 500);
  for (int i = 0; i < 20; ++i) rig.advance(30ms);
  EXPECT_EQ(rig.probe->moves, kProbeTicks);
  EXPECT_FALSE(rig.probe->shown);
  EXPECT_EQ(rig.loop.activeTimers(), 0u);
}

TEST(DragGesture, DragEndHidesADragDrivenZone220msLater) {
  gestureRig rig;
  rig.hold(true, true, false);
  rig.press();
  rig.moveTo(520, 500);
  rig.probe->report(true);
  rig.runPosts();
  ASSERT_TRUE(rig.zone->visible());
  rig.release();
  EXPECT_FALSE(rig.gesture.mouseHook.btnDown);
  rig.advance(219ms);
  EXPECT_TRUE(rig.zone->visible());
  rig.advance(1ms);
  EXPECT_FALSE(rig.zone->visible());

  // A zone shown otherwise is left alone by a drag's end.
  rig.zone->show(false);
  rig.press();
  rig.moveTo(560, 500);
  rig.release();
  rig.advance(500ms);
  EXPECT_TRUE(rig.zone->visible());
}

TEST(DragGesture, WithoutAProbeTheDragOpensTheZoneAtOnce) {
  gestureRig rig(/*withProbe=*/false);
  rig.hold(true, true, false);
  rig.press();
  rig.moveTo(520, 500);
  EXPECT_TRUE(rig.zone->visible());
  EXPECT_TRUE(rig.zone->dragDriven());
  // A preview is never disturbed.
  gestureRig preview(false);
  preview.zone->preview("top", 10, true);
  preview.hold(true, true, false);
  preview.press();
  preview.moveTo(520, 500);
  EXPECT_TRUE(preview.zone->previewing());
  EXPECT_FALSE(preview.zone->dragDriven());
}

TEST(DragGesture, RightButtonSpec) {
  gestureRig rig(true, "Alt+MouseRight");
  rig.hold(false, false, true);
  rig.press(1);
  rig.moveTo(600, 600);
  EXPECT_FALSE(rig.gesture.mouseHook.dragVisible);
  rig.press(3);
  rig.moveTo(700, 700);
  EXPECT_TRUE(rig.gesture.mouseHook.dragVisible);
  rig.gesture.mouseHook.hookHandle = 0;  // removed: events are not looked at
  rig.release(3);
  EXPECT_TRUE(rig.gesture.mouseHook.btnDown);
}

// A tray with the drop port on scripted pieces, run on its own thread.
struct trayRig {
  platform::ScriptedRawMouse* raw = nullptr;
  platform::RecordingToasts* toasts = nullptr;
  std::shared_ptr<trayApp> tray;
  std::thread ui;
  app::MenuState state;

  trayRig() {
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
    auto t = std::make_unique<platform::RecordingToasts>();
    toasts = t.get();
    port.toasts = std::move(t);
    auto screen = std::make_unique<platform::ScriptedPointerScreen>();
    screen->monitors_ = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    screen->pointer_ = platform::Point{10, 10};
    port.drop.pointer = std::move(screen);
    port.drop.makeDropWindow = [](const platform::WindowOptions& o) {
      return std::make_unique<platform::RecordingDropWindow>(o);
    };
    port.drop.makeDragProbe = [] { return std::make_unique<platform::RecordingDragProbe>(); };
    auto r = std::make_unique<platform::ScriptedRawMouse>();
    raw = r.get();
    port.drop.rawMouse = std::move(r);
    tray = std::make_shared<trayApp>(std::move(port), "Murvane");
    state.HotkeyEnabled = true;
    state.QuickSendHotkey = "Ctrl+Shift+MouseLeft";
    tray->cb.GetMenuState = [this] { return state; };
  }
  ~trayRig() {
    tray->Quit();
    if (ui.joinable()) ui.join();
  }
  void start() {
    ui = std::thread([this] { (void)tray->Run(); });
    ASSERT_TRUE(tray->ready().WaitFor(5s));
  }
  void onUI(std::function<void()> fn) {
    Latch done;
    tray->postUI([&] {
      fn();
      done.Fire();
    });
    ASSERT_TRUE(done.WaitFor(5s));
  }
  Status apply(bool enabled, const std::string& text) {
    Status out = Ok();
    onUI([&] { out = tray->applyHotkeyOnUIThread(enabled, text); });
    return out;
  }
};

TEST(ApplyHotkey, InstallsOnceKeepsReplacesAndRemoves) {
  trayRig rig;
  rig.start();
  rig.onUI([&] {
    ASSERT_NE(rig.tray->gesture(), nullptr);
    ASSERT_NE(rig.tray->dropZone(), nullptr);
    EXPECT_TRUE(rig.tray->gesture()->legacyHotkeyActive);
    EXPECT_TRUE(rig.tray->gesture()->probeRegistered());
  });
  EXPECT_EQ(rig.raw->forwards, 1) << "Run installed the gesture";
  EXPECT_TRUE(rig.apply(true, "Ctrl+Shift+MouseLeft").has_value());
  EXPECT_EQ(rig.raw->forwards, 1) << "the same canonical text: kept";
  EXPECT_TRUE(rig.apply(true, "shift+ctrl+mouseleft").has_value());
  EXPECT_EQ(rig.raw->forwards, 2) << "a text not in canonical form is installed again";
  EXPECT_EQ(rig.raw->stops, 1);

  EXPECT_TRUE(rig.apply(true, "Alt+MouseRight").has_value());
  EXPECT_EQ(rig.raw->motionButton(), 3);
  rig.onUI([&] {
    const auto& spec = rig.tray->gesture()->mouseHook.spec;
    EXPECT_TRUE(spec.Alt && !spec.Ctrl && !spec.Shift);
    EXPECT_EQ(spec.MouseButton, "MouseRight");
  });

  EXPECT_TRUE(rig.apply(true, "Shift+").has_value()) << "no error for a bad text";
  rig.onUI(
      [&] { EXPECT_EQ(rig.tray->gesture()->mouseHook.spec.Canonical(), "Ctrl+Shift+MouseLeft"); });
  EXPECT_EQ(rig.raw->motionButton(), 1);

  // Switched off: no hook, and a drag-driven zone goes.
  rig.onUI([&] { rig.tray->dropZone()->show(true); });
  EXPECT_TRUE(rig.apply(false, "Ctrl+Shift+MouseLeft").has_value());
  EXPECT_FALSE(rig.raw->forwarding());
  rig.onUI([&] {
    EXPECT_FALSE(rig.tray->dropZone()->visible());
    EXPECT_EQ(rig.tray->gesture()->mouseHook.hookHandle, 0u);
    EXPECT_FALSE(rig.tray->gesture()->legacyHotkeyActive);
  });
}

TEST(ApplyHotkey, FailuresReachTheUserAsABalloon) {
  trayRig rig;
  rig.raw->failOpen = "XInput 2.1 not available";
  rig.start();
  rig.onUI([] {});  // the start-up balloon was queued before this
  ASSERT_FALSE(rig.toasts->all().empty());
  EXPECT_EQ(rig.toasts->all()[0].title, "拖拽快捷键未生效");
  EXPECT_EQ(rig.toasts->all()[0].text, "安装拖拽监听失败: XInput 2.1 not available");
  auto st = rig.apply(true, "Ctrl+Shift+MouseLeft");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "安装拖拽监听失败: XInput 2.1 not available");

  // A removal that fails leaves the gesture off and the old hook in place.
  rig.raw->failOpen.reset();
  ASSERT_TRUE(rig.apply(true, "Ctrl+Shift+MouseLeft").has_value());
  rig.onUI(
      [&] { rig.tray->mouseHookOps().remove = [](uint64_t) -> Status { return Fail("busy"); }; });
  st = rig.apply(true, "Alt+MouseLeft");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "卸载旧拖拽监听失败: busy");
  rig.onUI([&] {
    EXPECT_FALSE(rig.tray->gesture()->legacyHotkeyActive);
    EXPECT_NE(rig.tray->gesture()->mouseHook.hookHandle, 0u);
  });
}

TEST(ApplyHotkey, TrayEntryPointsPostToTheZone) {
  trayRig rig;
  rig.start();
  rig.tray->ShowDropZone();
  rig.onUI([&] {
    EXPECT_TRUE(rig.tray->dropZone()->visible());
    EXPECT_FALSE(rig.tray->dropZone()->dragDriven());
  });
  rig.tray->PreviewDropZone("right", 40, true);
  rig.onUI([&] { EXPECT_TRUE(rig.tray->dropZone()->previewing()); });
  rig.tray->ShowDropZone();
  rig.tray->PreviewDropZone("", 0, false);
  rig.onUI([&] {
    EXPECT_FALSE(rig.tray->dropZone()->previewing());
    EXPECT_FALSE(rig.tray->dropZone()->visible());
  });
  // Raw events reach the hook procedure on the UI thread.
  rig.onUI([&] {
    rig.raw->inject({Kind::press, 1});
    EXPECT_TRUE(rig.tray->gesture()->mouseHook.btnDown);
  });
}

}  // namespace
}  // namespace murvane::shell
