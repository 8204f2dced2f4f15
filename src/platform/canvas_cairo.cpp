// Cairo and Pango painting of the Canvas, and the offscreen surface with its
// PNG output (stb's writer). Cairo keeps premultiplied native-endian ARGB; our images are
// straight RGBA, so every crossing converts.
#include <cairo.h>
#include <pango/pangocairo.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>

#include "core/files.h"
#include "platform/canvas.h"

namespace murvane::platform {

namespace {

void setColor(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// A premultiplied ARGB32 surface holding img (owned by the caller).
cairo_surface_t* surfaceFrom(const RgbaImage& img) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height);
  // On failure cairo returns an error surface and not null, so the caller destroys the result in
  // either case.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    return s;
  }
  // Cairo must finish pending drawing before the pixels are touched directly, and be told
  // afterwards through mark_dirty, or it may go on using stale data.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  // Rows may be padded, so a row starts at y times the stride in bytes and not at y times the
  // width.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      const uint32_t a = p[3];
      // Adding 127 rounds to the nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100, and
      // alpha 255 leaves the channel unchanged.
      auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Adds a closed path without painting it. The radius is cut to half the shorter side so that the
// corners can't overlap: 10 x 4 with radius 6 uses 2.
void roundedPath(cairo_t* cr, double x, double y, double w, double h, double radius) {
  radius = std::max(0.0, std::min({radius, w / 2, h / 2}));
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Starts without a current point, so the first arc is not joined by a line to an older path. The
  // later arcs are joined to the one before by a straight edge, clockwise from the top right
  // corner.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void appendPng(void* closure, void* data, int length) {
  static_cast<std::string*>(closure)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(length));
}

}  // namespace

void CairoCanvas::fillRect(const Rect& r, Rgb color) {
  cairo_save(cr_);
  setColor(cr_, color);
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::roundRect(const Rect& r, int ellipse, Rgb fill, Rgb border) {
  if (r.width() <= 0 || r.height() <= 0) {
    return;
  }
  cairo_save(cr_);
  // The border's pixel centres lie half a pixel inside r, as GDI's pen does.
  roundedPath(cr_, r.left + 0.5, r.top + 0.5, r.width() - 1.0, r.height() - 1.0, ellipse / 2.0);
  setColor(cr_, fill);
  // Keeps the path, which the border stroke below needs again.
  cairo_fill_preserve(cr_);
  setColor(cr_, border);
  // A path at 10.5 with this width covers exactly the pixels from 10 to 11, so the border stays
  // sharp and inside r.
  cairo_set_line_width(cr_, 1.0);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::text(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
                       bool centre) {
  textBox(text, r, font, color, centre ? TextAlign::centre : TextAlign::left, false);
}

void CairoCanvas::textBox(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
                          TextAlign align, bool wrap) {
  if (text.empty() || r.width() <= 0 || r.height() <= 0) {
    return;
  }
  cairo_save(cr_);
  // Text taller than r, or glyphs reaching past it, are cut here; the restore at the end lifts the
  // clip again.
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  cairo_clip(cr_);
  PangoLayout* layout = pango_cairo_create_layout(cr_);
  PangoContext* context = pango_layout_get_context(layout);
  // The language steers Pango's choice of font for Han characters, which several languages share.
  // The layout already exists, so it must be told that its context changed.
  pango_context_set_language(context, pango_language_from_string("zh-cn"));
  pango_layout_context_changed(layout);
  PangoFontDescription* desc = pango_font_description_from_string(kUiFontFamily);
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
  // An absolute size is in device units, not points, scaled by PANGO_SCALE; a size of 0 or less
  // becomes 1 pixel.
  pango_font_description_set_absolute_size(desc, std::max(1, font.pixelSize) * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_width(layout, r.width() * PANGO_SCALE);
  if (wrap) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // A positive height limits the wrapped lines to those that fit, and the ellipsis falls on the
    // last of them.
    pango_layout_set_height(layout, r.height() * PANGO_SCALE);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  }
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, align == TextAlign::centre  ? PANGO_ALIGN_CENTER
                                     : align == TextAlign::right ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_LEFT);
  // Plain text, never markup: "&" and "_" show as typed.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int height = 0;
  pango_layout_get_pixel_size(layout, nullptr, &height);
  setColor(cr_, color);
  cairo_move_to(cr_, r.left, wrap ? r.top : r.top + (r.height() - height) / 2);
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
  cairo_restore(cr_);
}

void CairoCanvas::image(const RgbaImage& img, const Rect& dst) {
  if (!img.valid() || dst.width() <= 0 || dst.height() <= 0) {
    return;
  }
  cairo_surface_t* s = surfaceFrom(img);
  cairo_save(cr_);
  // Moving comes before scaling so that the offset stays in canvas pixels. A 50-pixel image in a
  // 100-pixel dst gets a factor of 2 and is then drawn at 0, 0.
  cairo_translate(cr_, dst.left, dst.top);
  cairo_scale(cr_, static_cast<double>(dst.width()) / img.width,
              static_cast<double>(dst.height()) / img.height);
  cairo_set_source_surface(cr_, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(s);
}

void CairoCanvas::blit(const RgbaImage& img, int x, int y) {
  if (!img.valid()) {
    return;
  }
  cairo_surface_t* s = surfaceFrom(img);
  cairo_save(cr_);
  // SOURCE writes the image's alpha as well, in place of blending. The rectangle limits it, since
  // painting the whole clip would clear the pixels around the image.
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr_, s, x, y);
  cairo_rectangle(cr_, x, y, img.width, img.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(s);
}

// Sizes under 1 are raised to 1. The initialisers depend on the member order in the class:
// surface, context, then the canvas that borrows the context.
OffscreenCanvas::OffscreenCanvas(int width, int height)
    : surface_(
          cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1))),
      cr_(cairo_create(surface_)),
      canvas_(std::make_unique<CairoCanvas>(cr_)) {}

// Torn down in reverse, because the canvas holds a plain pointer to the context.
OffscreenCanvas::~OffscreenCanvas() {
  canvas_.reset();
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

void OffscreenCanvas::fillRect(const Rect& r, Rgb color) { canvas_->fillRect(r, color); }
void OffscreenCanvas::roundRect(const Rect& r, int ellipse, Rgb fill, Rgb border) {
  canvas_->roundRect(r, ellipse, fill, border);
}
void OffscreenCanvas::text(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
                           bool centre) {
  canvas_->text(text, r, font, color, centre);
}
void OffscreenCanvas::textBox(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
                              TextAlign align, bool wrap) {
  canvas_->textBox(text, r, font, color, align, wrap);
}
void OffscreenCanvas::image(const RgbaImage& img, const Rect& dst) { canvas_->image(img, dst); }
void OffscreenCanvas::blit(const RgbaImage& img, int x, int y) { canvas_->blit(img, x, y); }

RgbaImage OffscreenCanvas::snapshot() const {
  cairo_surface_flush(surface_);
  RgbaImage img;
  img.width = cairo_image_surface_get_width(surface_);
  img.height = cairo_image_surface_get_height(surface_);
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  for (int y = 0; y < img.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < img.width; ++x) {
      const uint32_t v = row[x];
      const uint32_t a = v >> 24;
      // Undoes the premultiplying, with some rounding loss: 200 at alpha 128 was stored as 100 and
      // comes back as (25500 + 64) / 128 = 199. Alpha 0 has no colour left to recover and would
      // divide by zero.
      auto straight = [a](uint32_t c) {
        return a == 0 ? 0u : std::min<uint32_t>(255, (c * 255 + a / 2) / a);
      };
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      p[0] = static_cast<uint8_t>(straight((v >> 16) & 0xFF));
      p[1] = static_cast<uint8_t>(straight((v >> 8) & 0xFF));
      p[2] = static_cast<uint8_t>(straight(v & 0xFF));
      p[3] = static_cast<uint8_t>(a);
    }
  }
  return img;
}

Status OffscreenCanvas::savePng(const std::filesystem::path& path) const {
  return WritePng(snapshot(), path);
}

Result<std::string> EncodePng(const RgbaImage& img) {
  if (!img.valid()) {
    return Fail("encode png: invalid image");
  }
  // Straight from the straight-alpha bytes: no premultiplied round trip, so
  // every pixel of the file is exactly the image's.
  std::string out;
  if (stbi_write_png_to_func(appendPng, &out, img.width, img.height, 4, img.pixels.data(),
                             img.width * 4) == 0) {
    return Fail("encode png: writer failed");
  }
  return out;
}

Status WritePng(const RgbaImage& img, const std::filesystem::path& path) {
  // Encoding comes first, so an image that can't be encoded leaves the file at path untouched.
  auto bytes = EncodePng(img);
  if (!bytes) {
    return Fail(bytes.error());
  }
  return WriteFileAtomic(path, *bytes, 0644);
}

}  // namespace murvane::platform
