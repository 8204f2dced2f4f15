// Canvas: what native windows paint with. Three implementations share the
// interface: CairoCanvas draws on a cairo context (a window's draw signal
// or an offscreen surface), RecordingCanvas keeps a display list that tests
// compare exactly, and OffscreenCanvas paints into an ARGB32 image that a
// test reads pixel by pixel or saves as PNG for looking at.
//
//   platform::RecordingCanvas rec;
//   notice.paint(rec);
//   EXPECT_EQ(rec.ops()[0].kind, platform::DrawOp::Kind::roundRect);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/ui_types.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace murvane::platform {

enum class TextAlign { left, centre, right };

class Canvas {
 public:
  virtual ~Canvas() = default;
  // Fills [left, right) x [top, bottom).
  virtual void fillRect(const Rect& r, Rgb color) = 0;
  // A rounded rectangle like GDI's RoundRect: corner ellipse of the given
  // size (radius half of it), filled, with a 1-pixel border inside r.
  virtual void roundRect(const Rect& r, int ellipse, Rgb fill, Rgb border) = 0;
  // One line, vertically centred in r, cut with an ellipsis at the end,
  // horizontally centred when centre is set; "&" and "_" show as typed. An
  // empty text draws nothing.
  virtual void text(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
                    bool centre) = 0;
  // The image scaled into dst, alpha blended.
  virtual void image(const RgbaImage& img, const Rect& dst) = 0;
  // The image at (x, y) pixel for pixel, replacing what is there.
  virtual void blit(const RgbaImage& img, int x, int y) = 0;
  // text with an alignment; wrapped: broken at words over several lines
  // (the last one cut with an ellipsis), from the top of r. A canvas
  // without its own form draws one line.
  virtual void textBox(std::string_view s, const Rect& r, const FontSpec& font, Rgb color,
                       TextAlign align, bool wrap) {
    (void)wrap;
    text(s, r, font, color, align == TextAlign::centre);
  }
};

// One recorded call.
struct DrawOp {
  enum class Kind { fillRect, roundRect, text, image, blit };
  Kind kind = Kind::fillRect;
  Rect rect{};
  int ellipse = 0;
  Rgb fill{};
  Rgb border{};  // roundRect's border; text's colour
  std::string text{};
  FontSpec font{};
  bool centre = false;
  bool right = false;  // textBox aligned right
  bool wrap = false;   // textBox wrapped
  int imageWidth = 0;
  int imageHeight = 0;
  friend bool operator==(const DrawOp&, const DrawOp&) = default;
};

class RecordingCanvas final : public Canvas {
 public:
  void textBox(std::string_view s, const Rect& r, const FontSpec& font, Rgb color, TextAlign align,
               bool wrap) override;
  void fillRect(const Rect& r, Rgb color) override;
  void roundRect(const Rect& r, int ellipse, Rgb fill, Rgb border) override;
  void text(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
            bool centre) override;
  void image(const RgbaImage& img, const Rect& dst) override;
  void blit(const RgbaImage& img, int x, int y) override;

  [[nodiscard]] const std::vector<DrawOp>& ops() const { return ops_; }
  void clear() { ops_.clear(); }

 private:
  std::vector<DrawOp> ops_;
};

// Paints on a cairo context it does not own.
class CairoCanvas : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}
  void textBox(std::string_view s, const Rect& r, const FontSpec& font, Rgb color, TextAlign align,
               bool wrap) override;
  void fillRect(const Rect& r, Rgb color) override;
  void roundRect(const Rect& r, int ellipse, Rgb fill, Rgb border) override;
  void text(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
            bool centre) override;
  void image(const RgbaImage& img, const Rect& dst) override;
  void blit(const RgbaImage& img, int x, int y) override;

 private:
  cairo_t* cr_;
};

// A transparent width x height ARGB32 surface to paint on.
class OffscreenCanvas final : public Canvas {
 public:
  OffscreenCanvas(int width, int height);
  ~OffscreenCanvas() override;
  OffscreenCanvas(const OffscreenCanvas&) = delete;
  OffscreenCanvas& operator=(const OffscreenCanvas&) = delete;

  void textBox(std::string_view s, const Rect& r, const FontSpec& font, Rgb color, TextAlign align,
               bool wrap) override;
  void fillRect(const Rect& r, Rgb color) override;
  void roundRect(const Rect& r, int ellipse, Rgb fill, Rgb border) override;
  void text(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
            bool centre) override;
  void image(const RgbaImage& img, const Rect& dst) override;
  void blit(const RgbaImage& img, int x, int y) override;

  // The painted pixels, straight alpha.
  [[nodiscard]] RgbaImage snapshot() const;
  [[nodiscard]] Status savePng(const std::filesystem::path& path) const;

 private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::unique_ptr<CairoCanvas> canvas_;
};

// The image as PNG bytes; an invalid image gives an error.
[[nodiscard]] Result<std::string> EncodePng(const RgbaImage& img);
// The PNG written atomically (temporary file, then renamed), mode 0644.
[[nodiscard]] Status WritePng(const RgbaImage& img, const std::filesystem::path& path);

}  // namespace murvane::platform
