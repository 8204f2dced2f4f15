// Sizes and places of the shell's windows: the device-independent scaling
// rule, the drop zone's two layouts, its position along a screen edge and
// its corner radii, and the no-online notice's place in a work area. All
// integer arithmetic, pure, so every case is tested exactly.
//
//   int dpi = shell::monitorDPI(screen);                 // Xft.dpi or 96
//   auto [window, pick] = shell::dropLayoutAt(work, dpi, tiles, "top", 50);
//   platform::Rect notice = shell::noticeRect(work, dpi);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_screen.h"
#include "platform/ui_types.h"

namespace murvane::shell {

using platform::Rect;

// (v × dpi + 48) ÷ 96, truncating toward zero.
[[nodiscard]] int px(int v, int dpi);

// One tile of the drop zone as the layout sees it.
struct dropTile {
  bool primary = false;
  Rect bounds{};
};

struct dropLayout {
  Rect window;  // screen pixels
  Rect pick;    // client pixels
  friend bool operator==(const dropLayout&, const dropLayout&) = default;
};

// edge one of "top", "bottom", "left", "right" and 0 <= percent <= 100.
[[nodiscard]] bool validDropPosition(std::string_view edge, int percent);
// The side layout: a valid position on the left or right edge.
[[nodiscard]] bool sideDropLayout(std::string_view edge, int percent);

// The top/bottom layout, or the side one for a side position; fills the
// tiles' bounds.
[[nodiscard]] dropLayout dropLayoutAt(const Rect& work, int dpi, std::vector<dropTile>& tiles,
                                      std::string_view edge, int percent);
[[nodiscard]] dropLayout dropSideLayout(const Rect& work, int dpi, std::vector<dropTile>& tiles,
                                        std::string_view edge, int percent);
[[nodiscard]] Rect positionDrop(const Rect& work, int width, int height, int dpi,
                                std::string_view edge, int percent);
// The corner radius of a tile or the pick target.
[[nodiscard]] int dropRadius(const Rect& r, bool pick, bool side, int dpi);

// Nothing to declare on X: its pixels are the screen's own.
inline void enableMonitorDPI() {}
// The monitor at the pointer; nullopt when there is none.
[[nodiscard]] std::optional<platform::MonitorInfo> cursorMonitor(const platform::Screen& screen);
[[nodiscard]] int monitorDPI(const platform::Screen& screen);

// The notice: px(12) inside the work area's right and bottom edges, at most
// px(360) by px(110), never past its left or top edge.
[[nodiscard]] Rect noticeRect(const Rect& work, int dpi);

}  // namespace murvane::shell
