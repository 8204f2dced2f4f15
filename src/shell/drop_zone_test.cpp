// The drop zone overlay in-process, on scripted device lists: showing and
// placing, hover and hit testing, the background refresh and its stale
// results, drops (good, outside, on a disabled tile, with an unreadable
// path), the preview, and the settings messages. Timers run on a fake
// clock; tasks and posts are queued and run by the test.
#include "shell/drop_zone.h"

#include <gtest/gtest.h>

#include "shell/drop_zone_test_util.h"
#include "shell/layout.h"

namespace murvane::shell {
namespace {

using namespace std::chrono_literals;
using droptest::target;
using droptest::zoneRig;
using platform::Rect;

TEST(DropZone, MadeHiddenAndFailsWithoutAWindow) {
  zoneRig rig;
  ASSERT_NE(rig.window, nullptr);
  EXPECT_EQ(rig.window->inner().options().title, "发送至 Murvane");
  EXPECT_EQ(rig.window->inner().options().wmClass, "MurvaneDropZoneWindowClass");
  EXPECT_TRUE(rig.window->inner().options().popup);
  EXPECT_EQ(rig.window->inner().placed(), (Rect{0, 0, 320, 128}));
  EXPECT_FALSE(rig.window->visible());
  EXPECT_TRUE(rig.window->accepting());
  app::Callbacks none;
  auto failed = newDropZoneOverlay({.loop = rig.loop, .screen = rig.screen, .cb = none}, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("CreateWindowExW dropzone: ", 0), 0u);
}

TEST(DropZone, ShowPlacesAtTheTopOfThePointersMonitorAndScans) {
  zoneRig rig;
  rig.zone->show(true);
  EXPECT_TRUE(rig.zone->visible());
  EXPECT_TRUE(rig.zone->dragDriven());
  EXPECT_TRUE(rig.window->visible());
  EXPECT_EQ(rig.window->inner().placed(), (Rect{836, 24, 1084, 203}));
  EXPECT_EQ(rig.window->inner().ellipse(), 26);
  EXPECT_EQ(rig.zone->slots()[0].bounds, (Rect{7, 7, 241, 69}));
  EXPECT_EQ(rig.zone->picker(), (Rect{7, 144, 241, 172}));
  EXPECT_EQ(rig.zone->fonts().title, (platform::FontSpec{15, 700}));
  rig.runTasks();
  EXPECT_EQ(rig.scans, 1);
  EXPECT_EQ(rig.loop.activeTimers(), 2u);  // hover and refresh

  // The pointer moves to the other monitor: the zone follows within a tick.
  rig.screen.pointer_ = platform::Point{2500, 300};
  rig.advance(35ms);
  EXPECT_EQ(rig.window->inner().placed().left, 1920 + (1440 - 248) / 2);
  // Monitor facts unreadable: nothing moves, the next tick tries again.
  rig.screen.readable_ = false;
  rig.screen.pointer_ = platform::Point{100, 100};
  rig.advance(35ms);
  EXPECT_TRUE(rig.zone->geometryDirty());
  EXPECT_EQ(rig.window->inner().placed().left, 1920 + (1440 - 248) / 2);
  rig.screen.readable_ = true;
  rig.advance(35ms);
  EXPECT_FALSE(rig.zone->geometryDirty());
  EXPECT_EQ(rig.window->inner().placed().left, 836);
}

TEST(DropZone, HitTestingAndHover) {
  zoneRig rig;
  rig.state.Targets.push_back(target("d", 3));
  rig.zone->show(false);
  const auto& slots = rig.zone->slots();
  ASSERT_EQ(slots.size(), 3u);
  const Rect t1 = slots[1].bounds;
  const Rect pick = rig.zone->picker();
  struct tcase {
    const char* name;
    int x, y;
    int want;
  };
  const std::vector<tcase> cases = {
      {"tile centre", (t1.left + t1.right) / 2, (t1.top + t1.bottom) / 2, 1},
      {"tile's corner pixel", t1.left, t1.top, -1},
      {"just inside the rounding", t1.left + 3, t1.top + 3, 1},
      {"tile's right edge is outside", t1.right, (t1.top + t1.bottom) / 2, -1},
      {"pick target", (pick.left + pick.right) / 2, pick.top + 2, -2},
      {"between tiles", t1.right + 2, (t1.top + t1.bottom) / 2, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.zone->hitTestSlot(c.x, c.y), c.want) << c.name;
  EXPECT_EQ(rig.zone->dropTarget(pick.left + 20, pick.top + 10), (dropTargetResult{"", 0, true}));
  EXPECT_EQ(rig.zone->dropTarget(1, 1), dropTargetResult{});

  // Hover follows the pointer at the 35 ms tick, repainting only on change.
  rig.pointAtClient(rig.centre(t1));
  const int before = rig.window->inner().invalidations();
  rig.advance(35ms);
  EXPECT_EQ(rig.zone->hoverIndex(), 1);
  EXPECT_EQ(rig.window->inner().invalidations(), before + 1);
  rig.advance(35ms);
  EXPECT_EQ(rig.window->inner().invalidations(), before + 1) << "nothing changed, no paint";

  // c leaves: its tile is disabled and skipped, the refresh repaints.
  rig.state.Targets.erase(rig.state.Targets.begin() + 1);
  rig.advance(365ms);  // the 400 ms refresh
  rig.runTasks();
  rig.runPosts();
  EXPECT_TRUE(rig.zone->slots()[1].disabled);
  EXPECT_EQ(rig.zone->hoverIndex(), -1);
  EXPECT_EQ(rig.zone->hitTestSlot(rig.centre(t1).x, rig.centre(t1).y), -1);

  // A group change makes the whole zone stale: nothing hits, the pick target neither.
  rig.state.GroupGeneration = 8;
  rig.advance(400ms);
  rig.runTasks();
  rig.runPosts();
  EXPECT_TRUE(rig.zone->stale());
  EXPECT_EQ(rig.zone->hitTestSlot((pick.left + pick.right) / 2, pick.top + 2), -1);
  EXPECT_EQ(rig.zone->dropTarget((pick.left + pick.right) / 2, pick.top + 2), dropTargetResult{});
}

TEST(DropZone, ARefreshResultOfAnEarlierShowingIsIgnored) {
  zoneRig rig;
  rig.zone->show(false);
  rig.advance(400ms);
  ASSERT_EQ(rig.tasks.size(), 2u);  // the scan and the refresh
  EXPECT_TRUE(rig.zone->refreshing());
  rig.state.Targets[1].Online = false;  // what the refresh will read
  rig.runTasks();
  rig.zone->hide();
  rig.state.Targets[1].Online = true;
  rig.zone->show(false);
  rig.runPosts();  // the first showing's result comes in now
  EXPECT_FALSE(rig.zone->slots()[1].offline);
  // This showing's own refresh applies.
  rig.tasks.clear();
  rig.state.Targets[1].Online = false;
  rig.advance(400ms);
  rig.runTasks();
  rig.runPosts();
  EXPECT_TRUE(rig.zone->slots()[1].offline);
  EXPECT_FALSE(rig.zone->refreshing());
}

TEST(DropZone, Drops) {
  const std::string list = "file:///tmp/a.txt\r\nfile://localhost/tmp/b%20c.txt\r\n";
  struct tcase {
    const char* name;
    bool show = true;
    int tile = 1;  // -2 the pick target, -3 outside the window
    std::string uris;
    bool leave = false;  // the tile's device leaves before the drop
    bool wantSend = false;
    std::string wantID = "";
  };
  const std::vector<tcase> cases = {
      {.name = "on a tile", .uris = list, .wantSend = true, .wantID = "c"},
      {.name = "on the pick target", .tile = -2, .uris = list, .wantSend = true, .wantID = ""},
      {.name = "outside the client area", .tile = -3, .uris = list},
      {.name = "on a tile whose device left", .uris = list, .leave = true},
      {.name = "four with one http",
       .uris = "file:///a\r\nfile:///b\r\nhttp://x/c\r\nfile:///d\r\n"},
      {.name = "with an empty line", .uris = "file:///a\r\n\r\nfile:///b\r\n"},
      {.name = "while hidden", .show = false, .uris = list},
  };
  for (const auto& c : cases) {
    zoneRig rig;
    rig.zone->show(true);
    if (!c.show) rig.zone->hide();
    if (c.leave) rig.state.Targets.pop_back();
    platform::Point at{-5, 10};
    if (c.tile == -2) at = rig.centre(rig.zone->picker());
    if (c.tile >= 0) at = rig.centre(rig.zone->slots()[static_cast<size_t>(c.tile)].bounds);
    rig.tasks.clear();
    EXPECT_TRUE(rig.window->drop(at.x, at.y, c.uris)) << c.name;
    EXPECT_FALSE(rig.zone->visible()) << c.name;
    EXPECT_FALSE(rig.window->visible()) << c.name;
    rig.runTasks();
    ASSERT_EQ(rig.sends.size(), c.wantSend ? 1u : 0u) << c.name;
    if (c.wantSend) {
      EXPECT_EQ(rig.sends[0].id, c.wantID) << c.name;
      EXPECT_EQ(rig.sends[0].group, 7u);
      EXPECT_EQ(rig.sends[0].version, c.wantID.empty() ? 0u : 1u);
      EXPECT_EQ(rig.sends[0].paths, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b c.txt"}));
    }
  }
}

TEST(DropZone, UriLists) {
  struct tcase {
    std::string text;
    std::optional<std::vector<std::string>> want;
  };
  using paths = std::vector<std::string>;
  const std::vector<tcase> cases = {
      {"file:///tmp/x\r\n", paths{"/tmp/x"}},
      {"# a comment\r\nfile:///tmp/x\r\nfile:///tmp/y", paths{"/tmp/x", "/tmp/y"}},
      {"file:///tmp/x\n", paths{"/tmp/x"}},
      {"file://localhost/tmp/%E4%B8%AD\r\n", paths{"/tmp/中"}},
      {"file://otherhost/tmp/x\r\n", std::nullopt},
      {"http://example.com/x\r\n", std::nullopt},
      {"file:relative\r\n", std::nullopt},
      {"/tmp/x\r\n", std::nullopt},
      {"", paths{}},
  };
  for (const auto& c : cases) EXPECT_EQ(uriListPaths(c.text), c.want) << c.text;
}

TEST(DropZone, PreviewHoldsUntilTurnedOff) {
  zoneRig rig;
  rig.zone->preview("left", 30, true);
  EXPECT_EQ(rig.probeStops, 1);
  EXPECT_TRUE(rig.zone->previewing());
  EXPECT_TRUE(rig.zone->visible());
  EXPECT_FALSE(rig.window->accepting());
  EXPECT_EQ(rig.window->inner().ellipse(), 32);  // the side layout
  EXPECT_EQ(rig.zone->fonts().title, (platform::FontSpec{14, 700}));
  rig.runTasks();
  EXPECT_EQ(rig.scans, 0) << "a preview starts no scan";
  const Rect placed = rig.window->inner().placed();
  EXPECT_EQ(placed.left, 24);

  // The gesture, ShowDropZone and Esc change nothing; no drop is taken.
  rig.zone->show(true);
  rig.zone->show(false);
  rig.window->escape();
  rig.window->press();
  rig.zone->hide();
  rig.zone->scheduleAutoHide(220);
  EXPECT_TRUE(rig.zone->visible());
  EXPECT_FALSE(rig.zone->dragDriven());
  EXPECT_FALSE(rig.window->drop(30, 30, "file:///tmp/x\r\n"));
  rig.zone->handleDropFiles(30, 30, "file:///tmp/x\r\n");
  EXPECT_TRUE(rig.zone->visible());
  EXPECT_EQ(rig.zone->hitTestSlot(30, 30), -1);

  // The same position does not move it; another does.
  const int paints = rig.window->inner().invalidations();
  rig.zone->preview("left", 30, true);
  EXPECT_EQ(rig.window->inner().invalidations(), paints);
  rig.zone->preview("bottom", 100, true);
  EXPECT_EQ(rig.window->inner().placed().right, 1920);
  EXPECT_EQ(rig.window->inner().placed().bottom, 1040 - 24);

  // A refresh in a preview rebuilds the tiles and places again when they changed.
  rig.state.Targets.push_back(target("d", 3));
  rig.advance(400ms);
  rig.runTasks();
  rig.runPosts();
  EXPECT_EQ(rig.zone->slots().size(), 3u);

  rig.zone->preview("", 0, false);
  EXPECT_FALSE(rig.zone->previewing());
  EXPECT_FALSE(rig.zone->visible());
  EXPECT_TRUE(rig.window->accepting());
  rig.zone->preview("", 0, false);  // off again: nothing
  EXPECT_FALSE(rig.zone->visible());
}

TEST(DropZone, ClicksEscAutoHideAndSettings) {
  zoneRig rig;
  rig.zone->show(true);
  rig.window->press();
  EXPECT_TRUE(rig.zone->visible()) << "a click does not hide a drag-driven zone";
  rig.zone->scheduleAutoHide(220);
  rig.advance(210ms);
  EXPECT_TRUE(rig.zone->visible());
  rig.advance(10ms);
  EXPECT_FALSE(rig.zone->visible());
  EXPECT_EQ(rig.loop.activeTimers(), 0u);

  rig.zone->show(false);
  rig.window->press();
  EXPECT_FALSE(rig.zone->visible());
  rig.zone->show(false);
  rig.window->escape();
  EXPECT_FALSE(rig.zone->visible());

  // A theme change recolours without moving; a display change re-places at the next tick.
  rig.zone->show(false);
  EXPECT_FALSE(rig.zone->dark());
  rig.cfg.Theme = "dark";
  rig.cfg.DropPosition = {"bottom", 0};  // the position is read only when shown
  const Rect placed = rig.window->inner().placed();
  rig.zone->settingsChanged();
  EXPECT_TRUE(rig.zone->dark());
  EXPECT_TRUE(rig.zone->geometryDirty());
  EXPECT_EQ(rig.window->inner().placed(), placed);
  rig.screen.dpi_ = 144;
  rig.advance(35ms);
  EXPECT_FALSE(rig.zone->geometryDirty());
  EXPECT_EQ(rig.zone->dpi(), 144);
  EXPECT_EQ(rig.window->inner().placed().width(), px(248, 144));
  EXPECT_EQ(rig.window->inner().placed().top, px(24, 144));
}

}  // namespace
}  // namespace murvane::shell
