// The channel dialog's painting: its seven colours with the accent table,
// the background with its outline, the glyph plate with the device icon,
// the separator, and the buttons, whose faces are computed pixel by pixel
// (anti-aliased rounded face and, in keyboard mode on the focused button,
// an accent ring with a gap) into an opaque image blitted onto the canvas.
//
//   auto colors = dialogs::channelPalette(view.dark, view.accent);
//   dialogs::drawButton(canvas, l, t, r, b, dpi, colors, colors.accent, ring);
#pragma once

#include <string_view>

#include "platform/canvas.h"

namespace murvane::dialogs {

using platform::Rgb;

struct channelColors {
  Rgb background, ink, sub, accent, onAccent, button, stroke;
  friend bool operator==(const channelColors&, const channelColors&) = default;
};

[[nodiscard]] channelColors channelPalette(bool dark, std::string_view accent);

// (a × (256 − n) + b × n + 128) >> 8 per byte, n = f × 256 truncated.
[[nodiscard]] Rgb blendColor(Rgb a, Rgb b, double f);

// The face of a w × h button at dpi as opaque pixels; an empty image when
// either side is 0 or less or the dpi is 0.
[[nodiscard]] platform::RgbaImage buttonFace(int w, int h, int dpi, const channelColors& c,
                                             Rgb face, bool ring);

// The face at (l, t): the computed pixels, or the plain rounded
// rectangles when they cannot be had.
void drawButton(platform::Canvas& canvas, int l, int t, int r, int b, int dpi,
                const channelColors& c, Rgb face, bool ring);
// The plain form: rounded rectangles with the corners truncated.
void drawButtonFallback(platform::Canvas& canvas, int l, int t, int r, int b, int dpi,
                        const channelColors& c, Rgb face, bool ring);

// A filled rounded rectangle without an outline.
void channelRound(platform::Canvas& canvas, int l, int t, int r, int b, Rgb color, int corner);

}  // namespace murvane::dialogs
