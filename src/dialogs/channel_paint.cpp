// The channel dialog's colours and the computed button faces.
#include "dialogs/channel_paint.h"

#include <algorithm>
#include <cmath>

#include "shell/appearance.h"

namespace murvane::dialogs {

namespace {

// A face larger than this is drawn in the plain form: its pixel buffer
// would be out of all proportion to a dialog button.
constexpr long kMaxFacePixels = 4096L * 4096L;

struct accentRow {
  std::string_view name, light, dark;
};
constexpr accentRow kAccents[] = {
    {"violet", "#6648B9", "#CEBDFF"}, {"teal", "#006B61", "#80D5C9"},
    {"green", "#116D48", "#83D9AA"},  {"rose", "#A92A47", "#FFB2BE"},
    {"amber", "#8C5000", "#FFB86B"},
};

Rgb hex(std::string_view h) { return shell::hexColor(h); }

// One edge: outside below -0.5, inside from 0.5, blended between.
Rgb edge(double v, Rgb out, Rgb in) {
  if (v <= -0.5) return out;
  if (v >= 0.5) return in;
  return blendColor(out, in, v + 0.5);
}

}  // namespace

channelColors channelPalette(bool dark, std::string_view accent) {
  channelColors c =
      dark ? channelColors{hex("#1B1C24"), hex("#F3F4FD"), hex("#B0B7CD"), hex("#B9C3FF"),
                           hex("#1C2143"), hex("#2B2E3C"), hex("#383B4B")}
           : channelColors{hex("#FBFDFF"), hex("#0C1A32"), hex("#59647A"), hex("#465AA9"),
                           hex("#FFFFFF"), hex("#EDF2F8"), hex("#DAE3EE")};
  // An accent that is not in the table, the empty one included, leaves the default set above.
  for (const auto& a : kAccents) {
    if (a.name == accent) c.accent = hex(dark ? a.dark : a.light);
  }
  return c;
}

// f runs from 0 to 1. At 1, n is 256 and the result is exactly b; the 128 rounds to nearest: 0 and
// 255 at 0.5 give (255 × 128 + 128) >> 8 = 128.
Rgb blendColor(Rgb a, Rgb b, double f) {
  const int n = static_cast<int>(f * 256);
  auto mix = [n](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>((x * (256 - n) + y * n + 128) >> 8);
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

// Each pixel is coloured by v, the distance of its centre inwards from the rounded outline,
// negative outside it. The `Canvas` takes no part, so the corners are blended with `c.background`
// and the image stays opaque.
platform::RgbaImage buttonFace(int w, int h, int dpi, const channelColors& c, Rgb face, bool ring) {
  platform::RgbaImage img;
  if (w <= 0 || h <= 0 || dpi <= 0 || static_cast<long>(w) * h > kMaxFacePixels) return img;
  const double g = dpi / 96.0;
  const double rho = 12 * g;
  // k is the width of the ring and q that of the gap: 2 and 1 at 96 DPI, 3 and 2 at 144, where 1.5
  // rounds up.
  const double k = std::round(g * 2);  // halves away from zero
  const double q = std::round(g);
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int i = 0; i < h; ++i) {
    // Taking the nearer side makes the four corners mirror images. Beyond the radius the term is
    // 0, so along a straight side v is the plain distance: 0.5 for the outermost pixel, which
    // `edge` counts as inside.
    const double dy = std::max(0.0, rho - (std::min(i, h - 1 - i) + 0.5));
    for (int j = 0; j < w; ++j) {
      const double dx = std::max(0.0, rho - (std::min(j, w - 1 - j) + 0.5));
      const double v = rho - std::sqrt(dx * dx + dy * dy);
      Rgb px;
      if (!ring) {
        px = edge(v, c.background, face);
      } else if (v < k - 0.5) {
        px = edge(v, c.background, c.accent);
      } else if (v < k + 0.5) {
        px = edge(v - k, c.accent, c.background);
      } else {
        px = edge(v - k - q, c.background, face);
      }
      uint8_t* p = &img.pixels[(static_cast<size_t>(i) * w + j) * 4];
      p[0] = px.r;
      p[1] = px.g;
      p[2] = px.b;
      p[3] = 255;
    }
  }
  return img;
}

void drawButton(platform::Canvas& canvas, int l, int t, int r, int b, int dpi,
                const channelColors& c, Rgb face, bool ring) {
  const int w = r - l, h = b - t;
  if (w <= 0 || h <= 0 || dpi <= 0) return;
  platform::RgbaImage img = buttonFace(w, h, dpi, c, face, ring);
  if (img.valid()) {
    canvas.blit(img, l, t);
    return;
  }
  // With the sizes checked above, this is reached when the face exceeds `kMaxFacePixels`.
  drawButtonFallback(canvas, l, t, r, b, dpi, c, face, ring);
}

void drawButtonFallback(platform::Canvas& canvas, int l, int t, int r, int b, int dpi,
                        const channelColors& c, Rgb face, bool ring) {
  if (r - l <= 0 || b - t <= 0 || dpi <= 0) return;
  const double g = dpi / 96.0;
  const double rho = 12 * g;
  const int k = static_cast<int>(std::round(g * 2));
  const int q = static_cast<int>(std::round(g));
  if (!ring) {
    // `roundRect` takes the corner's full diameter, hence twice the radius.
    channelRound(canvas, l, t, r, b, face, static_cast<int>(2 * rho));
    return;
  }
  // Painted from the outside in, each rectangle covering the middle of the last. The radius
  // shrinks with the inset to keep the bands even: at 144 DPI the corners are 36, 2 × (18 − 3) =
  // 30 and 2 × (18 − 5) = 26.
  channelRound(canvas, l, t, r, b, c.accent, static_cast<int>(2 * rho));
  channelRound(canvas, l + k, t + k, r - k, b - k, c.background, static_cast<int>(2 * (rho - k)));
  channelRound(canvas, l + k + q, t + k + q, r - k - q, b - k - q, face,
               static_cast<int>(2 * (rho - k - q)));
}

void channelRound(platform::Canvas& canvas, int l, int t, int r, int b, Rgb color, int corner) {
  canvas.roundRect({l, t, r, b}, corner, color, color);
}

}  // namespace murvane::dialogs
