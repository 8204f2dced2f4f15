// The drop zone's display lists, exact: a whole wide-tile panel at 96 dpi,
// and the colour and text rules that the cases pin down at 96 and
// 144 dpi (offline default, hovered and stale pick target, a narrow side
// card in the dark palette, the empty panel).
#include "shell/drop_paint.h"

#include <gtest/gtest.h>

#include "shell/appearance.h"
#include "shell/layout.h"

namespace murvane::shell {
namespace {

using platform::DrawOp;
using platform::FontSpec;
using platform::Rect;
using platform::Rgb;

Rgb hex(const char* h) { return hexColor(h); }

// Expected operations are compared whole, so a field not set here must also keep its default in
// what was painted.
DrawOp round(Rect r, int ellipse, const char* fill, const char* border) {
  return {.kind = DrawOp::Kind::roundRect,
          .rect = r,
          .ellipse = ellipse,
          .fill = hex(fill),
          .border = hex(border)};
}
// A text operation carries its colour in border. The tests below read border, not fill, when they
// check the colour of a word.
DrawOp text(const char* t, Rect r, FontSpec f, const char* color, bool centre) {
  return {.kind = DrawOp::Kind::text,
          .rect = r,
          .border = hex(color),
          .text = t,
          .font = f,
          .centre = centre};
}

// The platform is fixed to android, so the icon's operations are the same phone shapes in each
// test. The bounds stay empty until panel lays the tiles out.
dropSlot slot(const std::string& id, int number, const std::string& name, bool primary = false) {
  dropSlot s;
  s.deviceID = id;
  s.number = number;
  s.name = name;
  s.platform = "android";
  s.primary = primary;
  return s;
}

// A zone laid out by the real layout code, so the rectangles expected below depend on dropLayoutAt
// as well as on the painter.
struct panel {
  std::vector<dropSlot> slots;
  dropLayout layout;
  int dpi;
  std::string edge;
  int percent;

  panel(std::vector<dropSlot> s, int d, Rect work = {0, 0, 1920, 1040}, std::string e = "top",
        int pc = 50)
      : slots(std::move(s)), dpi(d), edge(std::move(e)), percent(pc) {
    std::vector<dropTile> tiles;
    // The body must read the member, since the parameter s has been moved from. The layout learns
    // only the number of tiles and which is the default, and hands back their bounds in tiles.
    for (const auto& t : slots) tiles.push_back({.primary = t.primary});
    layout = dropLayoutAt(work, dpi, tiles, edge, percent);
    for (size_t i = 0; i < slots.size(); ++i) slots[i].bounds = tiles[i].bounds;
  }

  // Each call records on a fresh canvas, so the indexes into the result start at the panel. The
  // fonts follow the same side test that paintDropPanel makes.
  std::vector<DrawOp> paint(int hover = -1, bool stale = false, bool dark = false) const {
    platform::RecordingCanvas canvas;
    const bool side = sideDropLayout(edge, percent);
    paintDropPanel(canvas,
                   {.slots = slots,
                    .picker = layout.pick,
                    .hoverIndex = hover,
                    .stale = stale,
                    .dark = dark,
                    .accent = "indigo",
                    .edge = edge,
                    .percent = percent,
                    .lastWidth = layout.window.width(),
                    .lastHeight = layout.window.height(),
                    .dpi = dpi,
                    .fonts = side ? createFonts(dpi, 14, 12, 10) : createFonts(dpi, 15, 12, 11)});
    return canvas.ops();
  }
};

// Returns the first exact match in paint order. The pointer leads into ops, so that list has to
// outlive it; calls on a temporary list may only compare the result with null.
const DrawOp* findText(const std::vector<DrawOp>& ops, const std::string& t) {
  for (const auto& op : ops) {
    if (op.kind == DrawOp::Kind::text && op.text == t) return &op;
  }
  return nullptr;
}

TEST(DropPaint, FontsScaleWithTheDpi) {
  EXPECT_EQ(createFonts(96, 15, 12, 11), (dropFonts{{15, 700}, {12, 600}, {11, 400}}));
  // Halves round up: 15 at 144 dpi is 22.5 and gives 23, and 11 is 16.5 and gives 17.
  EXPECT_EQ(createFonts(144, 15, 12, 11), (dropFonts{{23, 700}, {18, 600}, {17, 400}}));
  EXPECT_EQ(createFonts(120, 14, 12, 10), (dropFonts{{18, 700}, {15, 600}, {13, 400}}));
}

// A lone tile is wide even when it is not the default. Its status word is then empty, so the name
// runs the full text height, from 13 to 63.
TEST(DropPaint, OneNonDefaultTileIsWideWithoutTheDefaultWord) {
  panel p({slot("d1", 2, "Pixel")}, 96);
  ASSERT_EQ(p.layout.window, (Rect{836, 24, 1084, 136}));
  const FontSpec title{15, 700}, device{12, 600};
  // The list is the full paint order. The window is 248 by 112, and the divider at 73 lies 4
  // pixels above the pick target at 77.
  const std::vector<DrawOp> want = {
      round({0, 0, 248, 112}, 26, "#FBFDFF", "#DAE3EE"),  // the panel
      round({7, 7, 241, 69}, 16, "#EDF2F8", "#EDF2F8"),   // the tile
      round({16, 17, 58, 59}, 12, "#FFFFFF", "#FFFFFF"),  // icon plate
      round({29, 25, 45, 51}, 6, "#465AA9", "#465AA9"),   // the phone
      round({31, 27, 43, 49}, 4, "#FFFFFF", "#FFFFFF"),
      round({34, 45, 40, 47}, 2, "#465AA9", "#465AA9"),
      text("Pixel", {70, 13, 201, 63}, title, "#0C1A32", false),
      text("2", {201, 7, 236, 69}, title, "#465AA9", true),
      round({7, 73, 241, 74}, 1, "#DAE3EE", "#DAE3EE"),  // divider
      round({7, 77, 241, 105}, 16, "#F1F6FF", "#F1F6FF"),
      text("选设备发送", {7, 77, 241, 105}, device, "#465AA9", true),
  };
  EXPECT_EQ(p.paint(), want);
  EXPECT_EQ(findText(p.paint(), "默认"), nullptr);
}

// Offline comes before default in statusWord, so the default tile keeps its wide form but loses
// the default word.
TEST(DropPaint, OfflineDefaultTileSaysOfflineInItsColourAt144) {
  auto def = slot("d1", 1, "B", true);
  def.offline = true;
  panel p({def, slot("d2", 3, "C")}, 144);
  // These bounds lead to the numbers below: the middle is 57, so name and word meet at 57 + 3 =
  // 60. The text starts at 11 + 95 = 106 and ends at 361 - 60 = 301.
  ASSERT_EQ(p.slots[0].bounds, (Rect{11, 11, 361, 104}));
  auto ops = p.paint();
  const FontSpec title{23, 700}, device{18, 600};
  const DrawOp* word = findText(ops, "已离线");
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(*word, text("已离线", {106, 60, 301, 95}, device, "#904900", false));
  EXPECT_EQ(*findText(ops, "B"), text("B", {106, 20, 301, 60}, title, "#0C1A32", false));
  EXPECT_EQ(*findText(ops, "1"), text("1", {301, 11, 353, 104}, title, "#904900", true));
  EXPECT_EQ(findText(ops, "默认"), nullptr);
  // The plate, then the phone's ink in the offline colour.
  EXPECT_EQ(ops[2], round({24, 25, 88, 89}, 18, "#FFFFFF", "#FFFFFF"));
  // Operation 0 is the panel, 1 the tile and 2 the plate, which makes 3 the first shape of the
  // phone.
  EXPECT_EQ(ops[3].fill, hex("#904900"));
  // The other tile is compact: its number small, its name centred.
  EXPECT_EQ(*findText(ops, "C"), text("C", {17, 167, 355, 200}, device, "#0C1A32", true));
}

// The stale row with hover -2 shows that stale wins over hover. The rest pair each state with a
// fill and a label colour.
TEST(DropPaint, PickTargetColours) {
  struct tcase {
    const char* name;
    int dpi;
    int hover;
    bool stale;
    const char* fill;
    const char* text;
  };
  const std::vector<tcase> cases = {
      {"resting", 96, -1, false, "#F1F6FF", "#465AA9"},
      {"hovered at 96", 96, -2, false, "#465AA9", "#FFFFFF"},
      {"hovered at 144", 144, -2, false, "#465AA9", "#FFFFFF"},
      {"stale, hovered or not", 144, -2, true, "#FBFDFF", "#59647A"},
      {"stale at 96", 96, -1, true, "#FBFDFF", "#59647A"},
  };
  for (const auto& c : cases) {
    panel p({slot("d1", 1, "B", true), slot("d2", 2, "C")}, c.dpi);
    auto ops = p.paint(c.hover, c.stale);
    // Guards the subtraction below, which would wrap around on a shorter list.
    ASSERT_GE(ops.size(), 2u);
    // The pick target is painted last, so its fill is the last operation but one and its label the
    // last, however many tiles come before.
    const DrawOp& fill = ops[ops.size() - 2];
    EXPECT_EQ(fill.rect, p.layout.pick) << c.name;
    EXPECT_EQ(fill.fill, hex(c.fill)) << c.name;
    EXPECT_EQ(fill.border, hex(c.fill)) << c.name;
    EXPECT_EQ(ops.back().text, "选设备发送") << c.name;
    EXPECT_EQ(ops.back().border, hex(c.text)) << c.name;
  }
}

// No tile is the default and there are three, so all are compact: number and word use the status
// colour, the name the text colour.
TEST(DropPaint, HoveredAndDisabledTileColours) {
  auto gone = slot("d2", 2, "C");
  gone.disabled = true;
  panel p({slot("d1", 1, "B"), gone, slot("d3", 3, "D")}, 96);
  // Tile 1 is hovered but disabled: disabled wins.
  auto ops = p.paint(1);
  // The first tile's background comes right after the panel, hence index 1.
  EXPECT_EQ(ops[1].fill, hex("#EDF2F8"));  // tile 0 at rest
  const DrawOp* word = findText(ops, "已失效");
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(word->border, hex("#59647A"));
  EXPECT_EQ(findText(ops, "C")->border, hex("#59647A"));
  // The same panel with the pointer on a tile that is not disabled: the fill turns to the accent,
  // and name and number to the on-accent colour.
  ops = p.paint(0);
  EXPECT_EQ(ops[1].fill, hex("#465AA9"));
  EXPECT_EQ(findText(ops, "B")->border, hex("#FFFFFF"));
  EXPECT_EQ(findText(ops, "1")->border, hex("#FFFFFF"));
}

TEST(DropPaint, NarrowSideCardIsOneLineInTheDarkSidePalette) {
  auto def = slot("d1", 1, "B", true);
  def.offline = true;
  // A work area only 200 high squeezes four cards to 33 pixels each, below the 54 that a card with
  // an icon needs.
  panel p({def, slot("d2", 2, "C"), slot("d3", 3, "D"), slot("d4", 4, "E")}, 96, {0, 0, 1920, 200},
          "left", 50);
  ASSERT_EQ(p.slots[0].bounds, (Rect{6, 6, 126, 39}));
  auto ops = p.paint(-1, false, /*dark=*/true);
  EXPECT_EQ(ops[0], round({0, 0, 132, 200}, 32, "#13151E", "#393C4B"));
  // The default, offline tile: its border the accent, its fill the default shade.
  EXPECT_EQ(ops[1], round({6, 6, 126, 39}, 22, "#303756", "#B9C3FF"));
  // Number, default word, offline word and name share one string, in the plain text colour rather
  // than the offline one.
  EXPECT_EQ(ops[2], text("1 默认 离线 B", {10, 6, 122, 39}, {10, 400}, "#E4E2EB", true));
  // A one-line card makes exactly two operations, background and text, so the second card starts
  // at index 3.
  EXPECT_EQ(ops[3].fill, hex("#22242F"));  // the next tile, right after: no icon
  EXPECT_EQ(ops[ops.size() - 2].fill, hex("#292C3B"));
}

// Half of the 248 wide window is 124: the text ends 5 pixels before it, the divider fills 124 to
// 125, and the pick target starts at 129.
TEST(DropPaint, NoTilesSaysSoInTheLeftHalf) {
  panel p({}, 96);
  ASSERT_EQ(p.layout.pick, (Rect{129, 7, 241, 35}));
  const std::vector<DrawOp> want = {
      round({0, 0, 248, 42}, 26, "#FBFDFF", "#DAE3EE"),
      text("暂无在线设备", {7, 7, 119, 35}, {12, 600}, "#59647A", true),
      round({124, 11, 125, 31}, 1, "#DAE3EE", "#DAE3EE"),
      round({129, 7, 241, 35}, 16, "#F1F6FF", "#F1F6FF"),
      text("选设备发送", {129, 7, 241, 35}, {12, 600}, "#465AA9", true),
  };
  EXPECT_EQ(p.paint(), want);
  // On a side edge the empty text stands above the pick target instead of beside it, in the small
  // font.
  panel side({}, 144, {0, 0, 1920, 1040}, "right", 10);
  auto ops = side.paint();
  const DrawOp* none = findText(ops, "暂无在线设备");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->rect.top, px(3, 144));
  EXPECT_EQ(none->rect.bottom, side.layout.pick.top);
  EXPECT_EQ(none->font, (FontSpec{px(10, 144), 400}));
}

}  // namespace
}  // namespace murvane::shell
