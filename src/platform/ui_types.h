// The plain values the UI port trades in: a straight-alpha RGBA image, an
// RGB colour, a rectangle in pixels and a font request. They hold no
// toolkit object, so layout and painting code above the port stays pure
// and testable.
//
//   platform::Rect r{18, 43, w - 16, 70};      // left, top, right, bottom
//   canvas.text("Murvane", r, {16, 700}, {28, 30, 34}, false);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace murvane::platform {

// Square or not, row by row from the top left, four bytes (R, G, B, A) per
// pixel, colour not multiplied by alpha.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  [[nodiscard]] bool valid() const {
    return width > 0 && height > 0 &&
           pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  }
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Right and bottom are exclusive, as a Win32 RECT's.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A font of the one family every native window uses, by its character
// height in pixels (already scaled to the monitor) and its weight
// (400 regular, 600 semibold, 700 bold).
struct FontSpec {
  int pixelSize = 0;
  int weight = 400;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// The family list: the Windows face first, then fontconfig's CJK fallback.
inline constexpr const char* kUiFontFamily = "Microsoft YaHei UI,Noto Sans CJK SC,sans-serif";

}  // namespace murvane::platform
