// The display list of RecordingCanvas: each call kept as it was made.
#include "platform/canvas.h"

namespace murvane::platform {

// Records the call as given, even for an empty rectangle. Fields not named keep their defaults, so
// a test can compare whole operations.
void RecordingCanvas::fillRect(const Rect& r, Rgb color) {
  ops_.push_back({.kind = DrawOp::Kind::fillRect, .rect = r, .fill = color});
}

void RecordingCanvas::roundRect(const Rect& r, int ellipse, Rgb fill, Rgb border) {
  ops_.push_back({.kind = DrawOp::Kind::roundRect,
                  .rect = r,
                  .ellipse = ellipse,
                  .fill = fill,
                  .border = border});
}

void RecordingCanvas::text(std::string_view text, const Rect& r, const FontSpec& font, Rgb color,
                           bool centre) {
  // An empty text draws nothing, on every canvas.
  if (text.empty()) {
    return;
  }
  ops_.push_back({.kind = DrawOp::Kind::text,
                  .rect = r,
                  .border = color,
                  .text = std::string(text),
                  .font = font,
                  .centre = centre});
}

// Recorded as the same kind as text(), so a left or centred call without wrapping equals the
// operation text() would have made.
void RecordingCanvas::textBox(std::string_view s, const Rect& r, const FontSpec& font, Rgb color,
                              TextAlign align, bool wrap) {
  if (s.empty()) {
    return;
  }
  ops_.push_back({.kind = DrawOp::Kind::text,
                  .rect = r,
                  .border = color,
                  .text = std::string(s),
                  .font = font,
                  .centre = align == TextAlign::centre,
                  .right = align == TextAlign::right,
                  .wrap = wrap});
}

// Keeps the image's size and not its pixels, so two pictures of equal size compare equal. An
// invalid image is recorded too, where the cairo canvas draws nothing.
void RecordingCanvas::image(const RgbaImage& img, const Rect& dst) {
  ops_.push_back({.kind = DrawOp::Kind::image,
                  .rect = dst,
                  .imageWidth = img.width,
                  .imageHeight = img.height});
}

void RecordingCanvas::blit(const RgbaImage& img, int x, int y) {
  // The rectangle is worked out from the size: a 16 x 8 image at (5, 2) is recorded as 5, 2, 21,
  // 10.
  ops_.push_back({.kind = DrawOp::Kind::blit,
                  .rect = {x, y, x + img.width, y + img.height},
                  .imageWidth = img.width,
                  .imageHeight = img.height});
}

}  // namespace murvane::platform
