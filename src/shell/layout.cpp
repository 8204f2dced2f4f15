// The drop zone's layouts and positions and the notice's place, step by
// step as the layout rules give them.
#include "shell/layout.h"

#include <algorithm>

namespace murvane::shell {

// The added 48 is half of 96, so a non-negative value rounds to the nearest pixel with halves
// going up: px(1, 144) is 192 / 96 = 2, and px(7, 120) is 888 / 96 = 9.
int px(int v, int dpi) { return (v * dpi + 48) / 96; }

bool validDropPosition(std::string_view edge, int percent) {
  return (edge == "top" || edge == "bottom" || edge == "left" || edge == "right") && percent >= 0 &&
         percent <= 100;
}

bool sideDropLayout(std::string_view edge, int percent) {
  return validDropPosition(edge, percent) && (edge == "left" || edge == "right");
}

// Clips the size to the work area, then slides the window along its edge by a share of the free
// space, so 0 and 100 sit flush with the ends. The 24-pixel margin applies just across the edge: a
// 132 by 249 window at "right", 0 in a 1920 by 1040 area gets x = 1788 - 24 = 1764 and y = 0.
Rect positionDrop(const Rect& work, int width, int height, int dpi, std::string_view edge,
                  int percent) {
  if (!validDropPosition(edge, percent)) {
    edge = "top";
    percent = 50;
  }
  const int aw = work.width(), ah = work.height();
  const int w = std::min(width, aw), fw = aw - w;
  const int h = std::min(height, ah), fh = ah - h;
  const int m = px(24, dpi);
  // The margin shrinks to the free space, so a window as large as the work area starts at its
  // origin instead of being pushed out.
  const int mx = std::min(fw, m), my = std::min(fh, m);
  const int ax = percent * fw / 100, ay = percent * fh / 100;
  int x = ax, y = my;
  if (edge == "bottom") {
    x = ax, y = fh - my;
  } else if (edge == "left") {
    x = mx, y = ay;
  } else if (edge == "right") {
    x = fw - mx, y = ay;
  }
  return {work.left + x, work.top + y, work.left + x + w, work.top + y + h};
}

dropLayout dropSideLayout(const Rect& work, int dpi, std::vector<dropTile>& tiles,
                          std::string_view edge, int percent) {
  const int n = static_cast<int>(tiles.size());
  const int aw = work.width(), ah = work.height();
  const int w = std::min(px(132, dpi), aw);
  // Two tiles at 96 dpi give 101 * 2 + 47 = 249.
  const int h = n > 0 ? std::min(px(101 * n + 47, dpi), ah) : std::min(px(76, dpi), ah);
  const int pad = std::min({px(6, dpi), w / 4, h / 8});
  const int pt = std::max(pad, h - pad - px(34, dpi));
  const Rect pick{pad, pt, w - pad, h - pad};
  const int span = std::max(pt - pad - px(1, dpi), 0);
  for (int i = 0; i < n; ++i) {
    // Cutting at i * span / n spreads the division remainder over the tiles. With height 249, pt
    // is 209 and span 202, so two tiles get the slots 0 to 101 and 101 to 202.
    const int a = i * span / n, b = (i + 1) * span / n;
    // The gap comes off the slot's bottom and is held to a third of it, so crowded tiles keep most
    // of their height.
    tiles[i].bounds = {pad, pad + a, w - pad, pad + b - std::min((b - a) / 3, px(5, dpi))};
  }
  return {positionDrop(work, w, h, dpi, edge, percent), pick};
}

dropLayout dropLayoutAt(const Rect& work, int dpi, std::vector<dropTile>& tiles,
                        std::string_view edge, int percent) {
  // An invalid position also fails this test, so it takes the top/bottom layout, matching the
  // fallback in positionDrop.
  if (sideDropLayout(edge, percent)) {
    return dropSideLayout(work, dpi, tiles, edge, percent);
  }
  const int n = static_cast<int>(tiles.size());
  const int w = std::min(px(248, dpi), work.width());
  const int pad = px(7, dpi), gap = px(5, dpi), p = px(28, dpi);
  Rect pick;
  if (n > 0) {
    const bool fullFirst = n == 1 || tiles[0].primary;
    const int rows = fullFirst ? (n > 1 ? 2 : 1) : (n == 4 ? 2 : 1);
    const int sep = px(8, dpi);
    const int rh =
        std::min((work.height() - 2 * pad - p - gap * (rows - 1) - sep) / rows, px(62, dpi));
    int y = pad;
    int first = 0;
    if (fullFirst) {
      tiles[0].bounds = {pad, pad, w - pad, pad + rh};
      y = pad + rh + (n > 1 ? gap : 0);
      first = 1;
    }
    const int m = n - first;
    if (m > 0) {
      // Four equal tiles form a 2 by 2 grid; other counts stay in one row.
      const int c = m == 4 ? 2 : m;
      const int tw = (w - 2 * pad - gap * (c - 1)) / c;
      // Centres what the integer division left over: at width 248 two tiles are 114 wide, x0 is 7,
      // and the odd pixel stays on the right.
      const int x0 = (w - c * tw - gap * (c - 1)) / 2;
      int bottom = y;
      for (int k = 0; k < m; ++k) {
        const int row = k / c, col = k % c;
        const int left = x0 + col * (gap + tw), top = y + row * (gap + rh);
        tiles[first + k].bounds = {left, top, left + tw, top + rh};
        bottom = top + rh;
      }
      y = bottom;
    }
    pick = {pad, y + sep, w - pad, y + sep + p};
  } else {
    pick = {gap + w / 2, pad, w - pad, pad + p};
  }
  const int h = pick.top + p + pad;
  return {positionDrop(work, w, h, dpi, edge, percent), pick};
}

int dropRadius(const Rect& r, bool pick, bool side, int dpi) {
  const int base = side ? (pick ? 9 : 11) : 8;
  // Taking half of the side less one keeps twice the radius below the shorter side: a height of 9
  // allows at most 4.
  const int radius = std::min({(r.width() - 1) / 2, (r.height() - 1) / 2, px(base, dpi)});
  return radius < 1 ? 0 : radius;
}

std::optional<platform::MonitorInfo> cursorMonitor(const platform::Screen& screen) {
  return screen.pointerMonitor();
}

int monitorDPI(const platform::Screen& screen) {
  const int dpi = screen.dpi();
  return dpi > 0 ? dpi : 96;
}

// The right and bottom edges are fixed first, since the other two are measured back from them.
// Clamping each to the work area makes a tiny area give an empty rectangle, not an inverted one.
Rect noticeRect(const Rect& work, int dpi) {
  const int right = std::max(work.right - px(12, dpi), work.left);
  const int left = std::max(work.left, right - px(360, dpi));
  const int bottom = std::max(work.bottom - px(12, dpi), work.top);
  const int top = std::max(work.top, bottom - px(110, dpi));
  return {left, top, right, bottom};
}

}  // namespace murvane::shell
