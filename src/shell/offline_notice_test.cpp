// The no-online notice on the recording port: its place and size at 144
// dpi, its display list, the palette, and its two seconds on a fake clock.
#include "shell/offline_notice.h"

#include <gtest/gtest.h>

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;
using platform::DrawOp;

// The notice is declared last because it uses the members above it. It is also destroyed first, so
// its destructor can still stop a timer on a living loop.
struct noticeRig {
  FakeClock clock;
  platform::ManualUiLoop loop{clock};
  platform::FixedScreen screen{platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}, 144};
  std::vector<platform::RecordingWindow*> windows;
  bool dark = false;
  platform::RgbaImage icon{1, 1, {1, 2, 3, 255}};
  offlineNotice notice{noticeDeps{
      .loop = loop,
      .screen = screen,
      .makeWindow =
          [this](const platform::WindowOptions& o) {
            auto w = std::make_unique<platform::RecordingWindow>(o);
            // The notice owns the window; this raw pointer stays good because the notice hides and
            // reuses its window until it is destroyed.
            windows.push_back(w.get());
            return w;
          },
      .clock = clock,
      .dark = [this] { return dark; },
      .icon = &icon,
  }};

  // The clock moves before the loop runs, so a due timer and the notice's own deadline check see
  // the same new time.
  void advance(Duration d) {
    clock.Advance(d);
    loop.runPending();
  }
};

TEST(OfflineNotice, PlacedAt144Dpi) {
  noticeRig rig;
  rig.loop.bindCurrentThread();
  rig.notice.show("Murvane 发送失败");
  ASSERT_EQ(rig.windows.size(), 1u);
  auto* w = rig.windows[0];
  EXPECT_EQ(w->options().wmClass, "MurvaneNoOnlineDevices");
  EXPECT_EQ(w->options().wmName, "murvane");
  EXPECT_TRUE(w->options().popup);
  // At 144 dpi the margin is 18 and the card 540 by 165, so it runs from 1902 - 540 = 1362 and
  // 1062 - 165 = 897.
  EXPECT_EQ(w->placed(), (platform::Rect{1362, 897, 1902, 1062}));
  EXPECT_EQ(rig.notice.width(), 540);
  EXPECT_EQ(rig.notice.height(), 165);
  // px(16, 144) is 24, the same value the painted card uses for its corners.
  EXPECT_EQ(w->ellipse(), 24);
  EXPECT_TRUE(w->visible());
}

TEST(OfflineNotice, DisplayList) {
  noticeRig rig;
  rig.notice.show("Murvane 发送失败");
  platform::RecordingCanvas rec;
  rig.windows[0]->paint(rec);
  const platform::Rgb text{28, 30, 34};
  // The order matters, as the card's fill must lie under the icon and the texts; the dark check
  // below also relies on it when it indexes the operations. Text right edges are 540 - 24 = 516,
  // and the header font is px(13, 144) = 1920 / 96 = 20.
  const std::vector<DrawOp> want = {
      {.kind = DrawOp::Kind::roundRect,
       .rect = {0, 0, 540, 165},
       .ellipse = 24,
       .fill = {247, 248, 250},
       .border = {218, 220, 225}},
      {.kind = DrawOp::Kind::image, .rect = {27, 21, 54, 48}, .imageWidth = 1, .imageHeight = 1},
      {.kind = DrawOp::Kind::text,
       .rect = {66, 15, 516, 54},
       .border = text,
       .text = "Murvane",
       .font = {20, 400}},
      {.kind = DrawOp::Kind::text,
       .rect = {27, 65, 516, 105},
       .border = text,
       .text = "Murvane 发送失败",
       .font = {24, 700}},
      {.kind = DrawOp::Kind::text,
       .rect = {27, 105, 516, 149},
       .border = {190, 28, 38},
       .text = "无在线设备",
       .font = {21, 600}},
  };
  EXPECT_EQ(rec.ops(), want);

  // Changing the flag alone does nothing to the notice; the next show reads it through the dark
  // callback.
  rig.dark = true;
  rig.notice.show("Murvane 拉取失败");
  rec.clear();
  rig.windows[0]->paint(rec);
  EXPECT_EQ(rec.ops()[0].fill, (platform::Rgb{41, 43, 48}));
  EXPECT_EQ(rec.ops()[0].border, (platform::Rgb{65, 67, 73}));
  EXPECT_EQ(rec.ops()[4].border, (platform::Rgb{255, 106, 111}));
  EXPECT_EQ(rig.windows.size(), 1u);  // the window is reused
}

TEST(OfflineNotice, NarrowWorkAreaStartsAtItsLeft) {
  noticeRig rig;
  // The work area is 300 wide inside a larger monitor. Right is 1800 - 12 = 1788, and 360 back
  // from there would be 1428, so left stays at 1500 and the width is 288.
  rig.screen.set(platform::MonitorInfo{{0, 0, 1920, 1080}, {1500, 0, 1800, 1080}}, 96);
  rig.notice.show("t");
  EXPECT_EQ(rig.windows[0]->placed().left, 1500);
  EXPECT_EQ(rig.notice.width(), 288);
}

// The second show at 1500 ms moves the deadline from 2000 to 3500. The check at 3490 is therefore
// past the first deadline but 10 ms short of the second.
TEST(OfflineNotice, ShownAgainKeepsItTwoSecondsFromThen) {
  noticeRig rig;
  rig.loop.bindCurrentThread();
  rig.notice.show("t");
  rig.advance(1500ms);
  EXPECT_TRUE(rig.notice.visible());
  rig.notice.show("t");
  rig.advance(1990ms);
  EXPECT_TRUE(rig.notice.visible());
  rig.advance(10ms);
  EXPECT_FALSE(rig.notice.visible());
  EXPECT_TRUE(rig.notice.exists());  // hidden, not destroyed
  // Expiry must stop the timer too, or it would go on calling a hidden notice.
  EXPECT_EQ(rig.loop.activeTimers(), 0u);
}

// Without a monitor show() returns before it reaches the window factory, so no window is ever
// made.
TEST(OfflineNotice, NoMonitorNoNotice) {
  noticeRig rig;
  rig.screen.set(std::nullopt, 96);
  rig.notice.show("t");
  EXPECT_TRUE(rig.windows.empty());
  EXPECT_FALSE(rig.notice.visible());
}

}  // namespace
}  // namespace murvane::shell
