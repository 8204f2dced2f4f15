// The device picker's painting, into a Canvas display list: the palette
// (light or dark, with the accent table), the 436-unit design scale
// px(v) = (v × width + 218) ÷ 436, the three fonts, the frame with its
// separators, header and footer, every list row (chip, glyph, name, hint,
// status dot and word, arrow) and the "×" close button.
//
//   dialogs::pickerView view{.panel = &snap, .width = 436, .height = 232};
//   view.theme(false, cfg);
//   view.paintFrame(canvas); view.drawRow(canvas, 0, rowRect, false);
#pragma once

#include <string_view>

#include "app/send/picker_labels.h"
#include "config/config.h"
#include "platform/canvas.h"

namespace murvane::dialogs {

using platform::Rect;
using platform::Rgb;

struct pickerColors {
  Rgb bg, ink, muted, key, accent, online, warn, selected;
  friend bool operator==(const pickerColors&, const pickerColors&) = default;
};

[[nodiscard]] pickerColors pickerPalette(const config::Config& cfg);

struct pickerView {
  const app::pickerSnapshot* panel = nullptr;
  pickerColors colors{};
  bool painted = false;  // colours set by a first theme
  bool offline = false;  // the header warns that the default is away
  int hover = -1;        // the list row under the pointer
  int width = 0;         // client size in pixels
  int height = 0;

  [[nodiscard]] int px(int v) const { return (v * width + 218) / 436; }
  [[nodiscard]] platform::FontSpec titleFont() const { return {px(19), 700}; }
  [[nodiscard]] platform::FontSpec nameFont() const { return {px(15), 600}; }
  [[nodiscard]] platform::FontSpec smallFont() const { return {px(13), 400}; }

  // The palette of cfg with the offline flag; true when anything changed
  // (the window then repaints).
  bool theme(bool offlineNow, const config::Config& cfg);
  // Background, outline, separators, header, hint and footer.
  void paintFrame(platform::Canvas& c) const;
  // The close button; selected: pressed or focused.
  void drawClose(platform::Canvas& c, const Rect& r, bool selected) const;
  // List row index in r; selected: the list's keyboard selection.
  void drawRow(platform::Canvas& c, int index, const Rect& r, bool selected) const;
  void deviceIcon(platform::Canvas& c, std::string_view platform, int cx, int cy, Rgb glyph,
                  Rgb cut) const;
};

}  // namespace murvane::dialogs
