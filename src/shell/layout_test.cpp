// The drop zone's layouts and positions, the notice's place, and the
// scaling rule, with the layout rules' own examples.
#include "shell/layout.h"

#include <gtest/gtest.h>

namespace murvane::shell {
namespace {

// 1040 high, so the tests can tell a work area from a full 1080 screen.
const Rect kWork{0, 0, 1920, 1040};

// The bounds start zeroed and the layout fills them in; firstPrimary has no effect when n is 0.
std::vector<dropTile> tiles(int n, bool firstPrimary = false) {
  std::vector<dropTile> t(static_cast<size_t>(n));
  if (n > 0) t[0].primary = firstPrimary;
  return t;
}

TEST(Layout, Px) {
  // 7 at 120 dpi is 8.75 and rounds up to 9, while 1 at 144 dpi is exactly 1.5 and shows that a
  // half goes up.
  const std::pair<std::pair<int, int>, int> cases[] = {
      {{12, 96}, 12}, {{12, 144}, 18}, {{360, 144}, 540}, {{16, 144}, 24},
      {{7, 120}, 9},  {{1, 144}, 2},   {{0, 200}, 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(px(in.first, in.second), out);
}

TEST(Layout, TopThreeTilesWithPrimary) {
  auto t = tiles(3, true);
  dropLayout l = dropLayoutAt(kWork, 96, t, "top", 50);
  // The height share, (1040 - 14 - 28 - 5 - 8) / 2 = 492, is far above the cap, so the rows are 62
  // high: 7 to 69, then 74 to 136 after the gap of 5.
  EXPECT_EQ(t[0].bounds, (Rect{7, 7, 241, 69}));
  EXPECT_EQ(t[1].bounds, (Rect{7, 74, 121, 136}));
  EXPECT_EQ(t[2].bounds, (Rect{126, 74, 240, 136}));
  EXPECT_EQ(l.pick, (Rect{7, 144, 241, 172}));
  // The height is the pick target's bottom, 172, plus the padding of 7. Left is half of the free
  // width, 1672 / 2 = 836.
  EXPECT_EQ(l.window, (Rect{836, 24, 1084, 203}));
}

TEST(Layout, LeftTwoTiles) {
  auto t = tiles(2);
  dropLayout l = dropLayoutAt(kWork, 96, t, "left", 50);
  EXPECT_EQ(l.window.width(), 132);
  EXPECT_EQ(l.window.height(), 249);
  // Each slot is 101 high and gives up 5 at its bottom, so the first tile ends at 6 + 101 - 5 =
  // 102 and the second starts at 107.
  EXPECT_EQ(t[0].bounds, (Rect{6, 6, 126, 102}));
  EXPECT_EQ(t[1].bounds, (Rect{6, 107, 126, 203}));
  EXPECT_EQ(l.pick, (Rect{6, 209, 126, 243}));
}

// The same count takes two shapes: a 2 by 2 grid without a primary tile, and a full-width tile
// above a row of three with one.
TEST(Layout, FourTiles) {
  auto grid = tiles(4);
  (void)dropLayoutAt(kWork, 96, grid, "top", 50);
  EXPECT_EQ(grid[0].bounds.top, grid[1].bounds.top);
  EXPECT_EQ(grid[2].bounds.top, grid[3].bounds.top);
  EXPECT_GT(grid[2].bounds.top, grid[0].bounds.top);
  EXPECT_EQ(grid[0].bounds.left, grid[2].bounds.left);

  auto row = tiles(4, true);
  (void)dropLayoutAt(kWork, 96, row, "top", 50);
  EXPECT_EQ(row[0].bounds.width(), 234);            // the default on a full row
  EXPECT_EQ(row[1].bounds.top, row[3].bounds.top);  // three small in one row
  EXPECT_LT(row[1].bounds.left, row[2].bounds.left);
}

TEST(Layout, NoTilePickCoversTheRightHalf) {
  auto none = tiles(0);
  dropLayout l = dropLayoutAt(kWork, 96, none, "top", 50);
  // The target starts one gap past the middle of the 248-pixel window, 5 + 248 / 2.
  EXPECT_EQ(l.pick, (Rect{5 + 124, 7, 241, 35}));
}

TEST(Layout, Positions) {
  struct positionCase {
    Rect work;
    int w, h, dpi;
    const char* edge;
    int percent;
    Rect window;
  };
  const positionCase cases[] = {
      // Bottom at 100: flush right, 24 px above the bottom.
      {kWork, 248, 179, 96, "bottom", 100, {1672, 837, 1920, 1016}},
      // Narrower than the zone: clipped, at its left.
      {{100, 0, 300, 1040}, 248, 179, 96, "top", 50, {100, 24, 300, 203}},
      // An invalid position is top at 50.
      {kWork, 248, 179, 96, "middle", 50, {836, 24, 1084, 203}},
      {kWork, 248, 179, 96, "left", 101, {836, 24, 1084, 203}},
      {kWork, 132, 249, 96, "right", 0, {1764, 0, 1896, 249}},
      {kWork, 372, 268, 144, "top", 0, {0, 36, 372, 304}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(positionDrop(c.work, c.w, c.h, c.dpi, c.edge, c.percent), c.window) << c.edge;
  }
}

TEST(Layout, ScalesWithTheDPI) {
  auto a = tiles(3, true), b = tiles(3, true);
  dropLayout at96 = dropLayoutAt(kWork, 96, a, "top", 50);
  dropLayout at144 = dropLayoutAt(kWork, 144, b, "top", 50);
  // 248 scales to 372 without rounding, so the widths compare exactly.
  EXPECT_EQ(at96.window.width() * 3 / 2, at144.window.width());
  EXPECT_EQ(b[0].bounds.left, px(7, 144));
}

TEST(Layout, Radius) {
  EXPECT_EQ(dropRadius({0, 0, 100, 60}, false, false, 96), 8);
  EXPECT_EQ(dropRadius({0, 0, 100, 60}, true, true, 96), 9);
  // px(11, 144) is 1632 / 96 = 17, below the 29 that the height of 60 would allow.
  EXPECT_EQ(dropRadius({0, 0, 100, 60}, false, true, 144), 17);
  // Here the rectangle sets the limit: (9 - 1) / 2 = 4 is less than the base of 11.
  EXPECT_EQ(dropRadius({0, 0, 100, 9}, false, true, 96), 4);
  // (2 - 1) / 2 is 0, so the corners stay square.
  EXPECT_EQ(dropRadius({0, 0, 2, 2}, false, false, 96), 0);
}

TEST(Layout, NoticePlace) {
  const Rect at144 = noticeRect({0, 0, 1920, 1080}, 144);
  // The margin is px(12, 144) = 18, giving right 1902 and bottom 1062. The height of 110 scales to
  // 165 and the width of 360 to 540, which are then taken off those edges.
  EXPECT_EQ(at144, (Rect{1362, 897, 1902, 1062}));
  EXPECT_EQ(at144.width(), 540);
  EXPECT_EQ(at144.height(), 165);
  // A work area under 372 logical pixels: narrower, from its left edge.
  const Rect narrow = noticeRect({100, 0, 400, 1080}, 96);
  // The right edge is 400 - 12 = 388; going back 360 would reach 28, so the left edge is held at
  // 100.
  EXPECT_EQ(narrow.left, 100);
  EXPECT_EQ(narrow.right, 388);
  // Smaller than the margins: nothing past the work area.
  const Rect tiny = noticeRect({10, 10, 15, 15}, 96);
  // 15 - 12 = 3 lies before the area's start, so both right and bottom are raised to 10 and
  // nothing is left to show.
  EXPECT_EQ(tiny, (Rect{10, 10, 10, 10}));
}

}  // namespace
}  // namespace murvane::shell
