// Painting the drop zone: the panel, each tile in its side, wide or compact
// form, the divider, the empty-state text and the pick target "选设备发送",
// drawn from the overlay's state alone through a Canvas (a display list in
// tests, cairo on the screen). Nothing is kept between paints.
//
//   shell::dropFonts fonts = shell::createFonts(dpi, 15, 12, 11);
//   shell::paintDropPanel(canvas, {.slots = slots, .picker = pick, ..., .fonts = fonts});
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/canvas.h"
#include "shell/drop_slots.h"

namespace murvane::shell {

// The three fonts of the shell's native panels: bold title, semibold
// device name, regular small text.
struct dropFonts {
  platform::FontSpec title{};
  platform::FontSpec device{};
  platform::FontSpec sub{};
  friend bool operator==(const dropFonts&, const dropFonts&) = default;
};

// Fonts of px(size) pixels at dpi, weights 700, 600 and 400.
[[nodiscard]] dropFonts createFonts(int dpi, int titleSize, int deviceSize, int subSize);

inline constexpr const char* kPickLabel = "选设备发送";
inline constexpr const char* kNoDevices = "暂无在线设备";

struct dropPaintState {
  const std::vector<dropSlot>& slots;
  platform::Rect picker{};
  int hoverIndex = -1;
  bool stale = false;
  bool dark = false;
  std::string accent;
  std::string edge;
  int percent = 0;
  int lastWidth = 0;
  int lastHeight = 0;
  int dpi = 96;
  dropFonts fonts{};
};

// The palette of the zone: dark side cards get their own five shades.
[[nodiscard]] std::array<platform::Rgb, 12> dropPalette(bool dark, const std::string& accent,
                                                        bool side);

void paintDropPanel(platform::Canvas& canvas, const dropPaintState& st);

}  // namespace murvane::shell
