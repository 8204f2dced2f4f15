// The application icon, "murvane.ico", built into the executable, and the
// decoding of one square frame of it for the tray.
//
// The icon holds frames of 16, 24, 32, 48, 64, 128 and 256 pixels, each a
// PNG. DecodeICOFrame takes the first frame whose width and height equal the
// asked size and returns it as 8-bit non-premultiplied RGBA; the caller checks
// the size it got and falls back to a plain icon on any error.
//
//   auto frame = config::DecodeICOFrame(32);
//   if (!frame || frame->Width != 32) return DrawFallbackIcon();
//   DrawTrayIcon(frame->Pix.data(), frame->Width, frame->Height);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace murvane::config {

// Pixels row by row from the top left, four bytes (R, G, B, A) each, colour
// not multiplied by alpha; a row is 4 * Width bytes.
struct NRGBAImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;

  [[nodiscard]] int Stride() const { return 4 * Width; }
};

// The bytes of assets/murvane.ico as built into the program.
[[nodiscard]] std::span<const uint8_t> EmbeddedIcon();

// The frame of the built-in icon of size x size pixels.
[[nodiscard]] Result<NRGBAImage> DecodeICOFrame(int size);

// The same from the bytes of an ICO file. Error texts name "murvane.ico"
// whatever the bytes are.
[[nodiscard]] Result<NRGBAImage> DecodeICOFrame(std::span<const uint8_t> ico, int size);

}  // namespace murvane::config
