// Decoded images and the image codecs the clipboard relies on.
//
// An Image is 8-bit, non-premultiplied RGBA, rows from top to bottom. Only
// PNG, JPEG, BMP and WebP are recognised, and always from the bytes' own
// signature, never from a name: other formats that the underlying decoders
// happen to know (TGA, GIF, ...) are refused so that arbitrary bytes are never
// taken for a picture.
//
//   auto img = DecodeImage(file_bytes);
//   if (!img) return Fail(Error::Wrap("decode image", img.error()));
//   auto png = EncodePNG(*img);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/encoding.h"
#include "core/result.h"

namespace murvane::clipboard {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  // width * height * 4 bytes: red, green, blue, alpha per pixel.
  std::vector<uint8_t> rgba;
};

// Width and height of an encoded image, read from its header without
// decoding the pixels.
struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};

// True when data starts with the signature of PNG, JPEG, BMP or WebP.
[[nodiscard]] bool LooksLikeImage(std::span<const uint8_t> data);

// The dimensions from the image's header; fails for anything that is not a
// PNG, JPEG, BMP or WebP with a readable header.
[[nodiscard]] Result<ImageSize> ReadImageSize(std::span<const uint8_t> data);

// Decodes a PNG, JPEG, BMP or WebP into RGBA. Images with more than
// max_pixels pixels fail before their pixels are allocated.
[[nodiscard]] Result<Image> DecodeImage(std::span<const uint8_t> data,
                                        uint64_t max_pixels = UINT64_MAX);

// Encodes as an RGBA PNG with the encoder's default settings.
[[nodiscard]] Result<Bytes> EncodePNG(const Image& image);

}  // namespace murvane::clipboard
