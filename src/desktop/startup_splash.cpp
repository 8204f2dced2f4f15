/*
 * Decides the cover's colour once from the environment, derives the icon's opacity from elapsed
 * time alone, and paints both with cairo. Nothing is kept between calls, so a repaint at the same
 * time and size gives the same picture.
 */
#include "desktop/startup_splash.h"

#include <cairo.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "config/icon_frames.h"

namespace murvane::desktop {

bool startupThemeFromEnvironment() {
  const char* v = std::getenv(kBackgroundVariable);
  // The null test comes first because a string_view cannot be built from null.
  bool dark = v == nullptr || std::string_view(v) != kLightBackground;
  std::string colour(dark ? kDarkBackground : kLightBackground);
  ::setenv(kBackgroundVariable, colour.c_str(), 1);
  return dark;
}

int iconAlpha(std::chrono::milliseconds sinceAttach, bool revealed) {
  if (revealed) return 0;
  // Times before 300 ms clamp to 0 and times after 450 ms to 150, so 310 ms gives 10 × 255 ÷ 150 =
  // 17.
  int64_t e = std::clamp<int64_t>(sinceAttach.count() - 300, 0, 150);
  return static_cast<int>(e * 255 / 150);
}

// 144 dpi gives 48; 72 dpi would give 24 and is raised to 32.
int splashIconSize(int dpi) { return std::max(32, dpi * 32 / 96); }

void paintCover(cairo_t* cr, int width, int height, bool dark, int alpha, int dpi) {
  cairo_save(cr);
  if (dark) {
    cairo_set_source_rgb(cr, 0x12 / 255.0, 0x13 / 255.0, 0x18 / 255.0);
  } else {
    cairo_set_source_rgb(cr, 1, 1, 1);
  }
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  // At alpha 0 the icon is not decoded at all.
  auto frame = alpha > 0 ? config::DecodeICOFrame(32) : Result<config::NRGBAImage>(Fail("none"));
  if (frame && frame->Width == 32 && frame->Height == 32) {
    cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    unsigned char* dst = cairo_image_surface_get_data(icon);
    int stride = cairo_image_surface_get_stride(icon);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        const uint8_t* p = &frame->Pix[static_cast<size_t>(y * frame->Stride() + 4 * x)];
        uint32_t a = p[3];
        // cairo keeps premultiplied native-endian ARGB.
        uint32_t px = a << 24 | (p[0] * a / 255) << 16 | (p[1] * a / 255) << 8 | (p[2] * a / 255);
        *reinterpret_cast<uint32_t*>(dst + y * stride + 4 * x) = px;
      }
    }
    // Cairo has to be told that its pixels were written directly.
    cairo_surface_mark_dirty(icon);
    int s = splashIconSize(dpi);
    int x = (width - s) / 2;
    int y = (height - s) / 2;
    cairo_translate(cr, x, y);
    cairo_scale(cr, s / 32.0, s / 32.0);
    // The square alone: the scaling filter must not tint the panel beside it.
    cairo_rectangle(cr, 0, 0, 32, 32);
    cairo_clip(cr);
    cairo_set_source_surface(cr, icon, 0, 0);
    cairo_paint_with_alpha(cr, alpha / 255.0);
    // Drops only this function's reference; cr holds its own while the icon is its source.
    cairo_surface_destroy(icon);
  }
  cairo_restore(cr);
}

}  // namespace murvane::desktop
