// The byte layouts of the three clipboard formats this program writes and
// reads, and the turning of clipboard bitmaps into PNG.
//
// - Text (CF_UNICODETEXT): UTF-16LE units and one zero unit.
// - Bitmap (CF_DIB): a BITMAPINFOHEADER (or a later, larger header) and the
//   pixels; written as 32-bit BI_RGB bottom-up, read as 24/32-bit BI_RGB or
//   32-bit BI_BITFIELDS, either row order. Pictures are limited to 100,000,000
//   pixels both ways, checked before any pixel buffer is allocated.
// - File list (CF_HDROP): a DROPFILES record with wide, NUL-terminated names.
// Multi-byte fields are little-endian. Every function is pure apart from
// reading the current directory to make paths absolute.
//
//   auto dib = EncodeDIB(png_bytes);
//   auto back = DecodeDIBToPNGWithHash(*dib);   // back->png, back->hash
//   auto paths = DecodeDropFiles(EncodeDropFiles({"/tmp/a.txt"}).value());
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/image.h"
#include "core/encoding.h"
#include "core/result.h"

namespace murvane::clipboard {

inline constexpr uint64_t kMaxImagePixels = 100'000'000;

// UTF-8 (invalid bytes become U+FFFD) to UTF-16LE with a closing zero unit;
// never shorter than 2 bytes.
[[nodiscard]] Bytes EncodeUTF16LE(std::string_view text);
// UTF-16LE up to the first zero unit (or the end) to UTF-8; unpaired
// surrogates become U+FFFD, an odd last byte is ignored.
[[nodiscard]] std::string DecodeUTF16LE(std::span<const uint8_t> data);

// A PNG, JPEG, BMP or WebP file as a 32-bit bottom-up DIB; fully transparent
// pixels are written as transparent white.
[[nodiscard]] Result<Bytes> EncodeDIB(std::span<const uint8_t> image_bytes);
// A DIB as non-premultiplied RGBA.
[[nodiscard]] Result<Image> DecodeDIB(std::span<const uint8_t> dib);

struct PNGWithHash {
  Bytes png;
  std::string hash;  // HashImage of the decoded pixels, not of the PNG bytes
};
[[nodiscard]] Result<PNGWithHash> DecodeDIBToPNGWithHash(std::span<const uint8_t> dib);

// Paths (trimmed, blanks left out, made absolute) as a wide DROPFILES record.
[[nodiscard]] Result<Bytes> EncodeDropFiles(const std::vector<std::string>& paths);
// The trimmed, non-blank names of a DROPFILES record (wide or 8-bit); may be
// empty without an error.
[[nodiscard]] Result<std::vector<std::string>> DecodeDropFiles(std::span<const uint8_t> data);

}  // namespace murvane::clipboard
