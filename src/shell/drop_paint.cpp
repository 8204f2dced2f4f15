// The drop zone's painter, rule by rule: colours by the tile's flags
// (disabled first), then its form.
#include "shell/drop_paint.h"

#include <algorithm>

#include "shell/appearance.h"
#include "shell/layout.h"

namespace murvane::shell {

namespace {

using platform::Canvas;
using platform::FontSpec;
using platform::Rect;
using platform::Rgb;

// One tile's colours, settled once so that the three forms need not weigh the flags for them
// again. Only sideCard reads second.
struct tileColors {
  Rgb fill, border, status, text, second;
};

// Holds the canvas and the state by reference, so it must not outlive the paint call that made it;
// the palette is its own copy.
struct painter {
  Canvas& c;
  const dropPaintState& st;
  std::array<Rgb, 12> pal;
  bool side;

  [[nodiscard]] int p(int v) const { return px(v, st.dpi); }

  // Disabled beats hovered, and hovered beats offline and default. A hovered offline tile
  // therefore takes the on-accent colour, while a disabled one looks the same with or without the
  // pointer.
  [[nodiscard]] tileColors colorsFor(const dropSlot& s, bool hovered) const {
    tileColors k{};
    k.fill = s.disabled  ? pal[colorDisabledTile]
             : hovered   ? pal[colorAccent]
             : s.primary ? pal[colorDefaultTile]
                         : pal[colorTile];
    // Only a side layout outlines the default tile. Elsewhere the border equals the fill, so no
    // edge shows.
    k.border = (s.primary && !s.disabled && side) ? pal[colorAccent] : k.fill;
    k.status = s.disabled  ? pal[colorMuted]
               : hovered   ? pal[colorOnAccent]
               : s.offline ? pal[colorOffline]
                           : pal[colorAccent];
    k.text = s.disabled ? pal[colorMuted] : hovered ? pal[colorOnAccent] : pal[colorText];
    k.second = (hovered && !s.disabled) ? pal[colorOnAccent] : pal[colorMuted];
    return k;
  }

  // Plate and icon on the left, name and status in the middle, number on the right. At 96 dpi a
  // tile {7,7,241,69} has its icon centre at (37,38), its plate at {16,17,58,59} and its text
  // column from 70 to 201.
  void wide(const dropSlot& s, const tileColors& k) {
    const Rect& b = s.bounds;
    const int cy = (b.top + b.bottom) / 2;
    const int x = b.left + p(30);
    dropRound(c, x - p(21), cy - p(21), x + p(21), cy + p(21), p(12), pal[colorPlate],
              pal[colorPlate]);
    // The ink ignores hover because the plate under it does too: k.status would turn to the
    // on-accent colour, which in the light palette is as white as the plate.
    const Rgb ink = s.disabled ? pal[colorMuted] : s.offline ? pal[colorOffline] : pal[colorAccent];
    deviceIcon(c, st.dpi, s.platform, x, cy, ink, pal[colorPlate]);
    const int left = b.left + p(63), right = b.right - p(40);
    const std::string word = s.statusWord();
    // With a status word the name ends just below the middle and the word takes the rest; without
    // one the name has the full height.
    if (!word.empty()) {
      dropText(c, word, left, cy + p(2), right, b.bottom - p(6), st.fonts.device, k.status, false);
      dropText(c, s.name, left, b.top + p(6), right, cy + p(2), st.fonts.title, k.text, false);
    } else {
      dropText(c, s.name, left, b.top + p(6), right, b.bottom - p(6), st.fonts.title, k.text,
               false);
    }
    dropText(c, std::to_string(s.number), b.right - p(40), b.top, b.right - p(5), b.bottom,
             st.fonts.title, k.status, true);
  }

  // The number sits in the top left corner and the name in a strip at the bottom. The middle holds
  // either the status word or the icon. Default tiles do not come here, since run sends them to
  // wide.
  void compact(const dropSlot& s, const tileColors& k) {
    const Rect& b = s.bounds;
    const int kx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
    dropText(c, std::to_string(s.number), b.left + p(6), b.top + p(3), kx - p(8), b.top + p(21),
             st.fonts.sub, k.status, false);
    const std::string word = s.statusWord();
    if (s.disabled || s.offline) {
      dropText(c, word, b.left, b.top + p(19), b.right, b.bottom - p(23), st.fonts.sub, k.status,
               true);
    } else {
      // There is no plate in this form, so the icon gets the tile's own fill as its background
      // colour.
      deviceIcon(c, st.dpi, s.platform, kx, cy - p(10), k.status, k.fill);
    }
    dropText(c, s.name, b.left + p(4), b.bottom - p(25), b.right - p(4), b.bottom - p(3),
             st.fonts.device, k.text, true);
  }

  // Three layouts by height, measured in 96 dpi pixels: one line of text under 54 (or narrower
  // than 82), icon and name under 72, icon, name and second line from there up.
  void sideCard(const dropSlot& s, const tileColors& k) {
    const Rect& b = s.bounds;
    const int h = b.height(), w = b.width();
    const int cx = (b.left + b.right) / 2;
    const int left = b.left + p(4), right = b.right - p(4);
    if (h < p(54) || w < p(82)) {
      // A disabled card gives its state in place of the name, while an offline one keeps the name
      // after the word.
      std::string part = s.disabled ? "已失效" : s.offline ? "离线 " + s.name : s.name;
      if (s.primary) part = "默认 " + part;
      dropText(c, std::to_string(s.number) + " " + part, left, b.top, right, b.bottom, st.fonts.sub,
               k.text, true);
      return;
    }
    dropText(c, std::to_string(s.number), b.left + p(2), b.top + p(3), b.left + p(28),
             b.top + p(23), st.fonts.sub, k.second, true);
    if (s.primary) {
      // The word starts at least 14 pixels right of the centre line, where the icon is drawn. At
      // 96 dpi that bound takes over on cards narrower than 104.
      dropText(c, "默认", std::max(cx + p(14), b.right - p(38)), b.top + p(3), b.right - p(3),
               b.top + p(23), st.fonts.sub, k.status, true);
    }
    // Shares of h need no p(), because h is already in device pixels. A card 96 high has its icon
    // at 29, its name from 49 to 70 and its second line from 70 to 90.
    const int iconY = b.top + h * 29 / 96;
    DrawDeviceIcon(c, st.dpi, s.platform, s.name + " " + s.subtitle, cx, iconY, k.status, k.fill);
    const int y = iconY + p(14);
    if (h < p(72)) {
      // This height has no room for a second line, so the status goes in front of the name.
      const std::string line = (s.disabled || s.offline) ? s.statusWord() + " " + s.name : s.name;
      dropText(c, line, left, y, right, b.bottom, st.fonts.device, k.text, true);
      return;
    }
    // From 72 to 89 the second line keeps a fixed strip at the bottom: a card 80 high puts the
    // name at 38 to 64 and the second line at 64 to 79.
    int top = y, bottom = b.bottom - p(16);
    if (h >= p(90)) {
      top = std::max(b.top + h * 49 / 96, y);
      bottom = b.top + h * 70 / 96;
    }
    dropText(c, s.name, left, top, right, bottom, st.fonts.title, k.text, true);
    // For these two states secondary() returns the status word, so the line takes the status
    // colour as well.
    const Rgb secondColor = (s.disabled || s.offline) ? k.status : k.second;
    dropText(c, s.secondary(), left, bottom, right, std::max(bottom + p(15), b.top + h * 90 / 96),
             st.fonts.sub, secondColor, true);
  }

  // Paints from back to front: panel, tiles, divider or empty text, pick target. The tests index
  // into this order, and the pick target's fill and label are the last two operations.
  void run() {
    dropRound(c, 0, 0, st.lastWidth, st.lastHeight, side ? p(32) : p(26), pal[colorPanel],
              pal[colorBorder]);
    const bool wideForm = st.slots.size() == 1;
    for (size_t i = 0; i < st.slots.size(); ++i) {
      const dropSlot& s = st.slots[i];
      // The hover values -1 and -2 match no tile, as i starts at 0.
      const tileColors k = colorsFor(s, st.hoverIndex == static_cast<int>(i));
      const Rect& b = s.bounds;
      dropRound(c, b.left, b.top, b.right, b.bottom, 2 * dropRadius(b, false, side, st.dpi), k.fill,
                k.border);
      if (side) {
        sideCard(s, k);
      } else if (s.primary || wideForm) {
        wide(s, k);
      } else {
        compact(s, k);
      }
    }
    const Rect& pk = st.picker;
    // The horizontal divider needs tiles above it. An empty panel that is not a side one splits
    // into text on the left and pick target on the right, with an upright divider at half the
    // width.
    if (!side && !st.slots.empty()) {
      dropRound(c, pk.left, pk.top - p(4), pk.right, pk.top - p(3), 1, pal[colorBorder],
                pal[colorBorder]);
    } else if (!side) {
      dropText(c, kNoDevices, p(7), pk.top, st.lastWidth / 2 - p(5), pk.bottom, st.fonts.device,
               pal[colorMuted], true);
      dropRound(c, st.lastWidth / 2, pk.top + p(4), st.lastWidth / 2 + p(1), pk.bottom - p(4), 1,
                pal[colorBorder], pal[colorBorder]);
    } else if (st.slots.empty()) {
      dropText(c, kNoDevices, pk.left, p(3), pk.right, pk.top, st.fonts.sub, pal[colorMuted], true);
    }
    // Stale is tested before hover, so a stale pick target does not light up under the pointer.
    Rgb fill = pal[colorPick], text = pal[colorAccent];
    if (st.stale) {
      fill = pal[colorPanel];
      text = pal[colorMuted];
    } else if (st.hoverIndex == -2) {
      fill = pal[colorAccent];
      text = pal[colorOnAccent];
    }
    dropRound(c, pk.left, pk.top, pk.right, pk.bottom, 2 * dropRadius(pk, true, side, st.dpi), fill,
              fill);
    dropText(c, kPickLabel, pk.left, pk.top, pk.right, pk.bottom, st.fonts.device, text, true);
  }
};

}  // namespace

dropFonts createFonts(int dpi, int titleSize, int deviceSize, int subSize) {
  return {.title = {px(titleSize, dpi), 700},
          .device = {px(deviceSize, dpi), 600},
          .sub = {px(subSize, dpi), 400}};
}

// Only these five entries change for a dark side panel; the accent, the text colours and the rest
// stay as dropColors gives them.
std::array<Rgb, 12> dropPalette(bool dark, const std::string& accent, bool side) {
  auto pal = dropColors(dark, accent);
  if (side && dark) {
    pal[colorPanel] = hexColor("#13151E");
    pal[colorBorder] = hexColor("#393C4B");
    pal[colorTile] = hexColor("#22242F");
    pal[colorDefaultTile] = hexColor("#303756");
    pal[colorPick] = hexColor("#292C3B");
  }
  return pal;
}

void paintDropPanel(Canvas& canvas, const dropPaintState& st) {
  // Worked out once and given to both the palette and the painter, so that the shades and the card
  // form cannot disagree.
  const bool side = sideDropLayout(st.edge, st.percent);
  painter{canvas, st, dropPalette(st.dark, st.accent, side), side}.run();
}

}  // namespace murvane::shell
