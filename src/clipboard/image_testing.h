// Helpers for the clipboard tests: small images in every supported file
// format and hand-built DIB records.
#pragma once

#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "clipboard/image.h"
#include "core/encoding.h"

namespace murvane::clipboard::testing {

inline Image MakeImage(uint32_t w, uint32_t h, std::initializer_list<uint8_t> rgba) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(rgba);
  return img;
}

inline Bytes PngOf(const Image& img) { return EncodePNG(img).value(); }

// A BMP file; 24-bit (alpha dropped) or 32-bit with a V4 header.
inline Bytes BmpOf(const Image& img, int comp) {
  Bytes out;
  std::vector<uint8_t> pixels;
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    for (int c = 0; c < comp; ++c) {
      pixels.push_back(img.rgba[i + static_cast<size_t>(c)]);
    }
  }
  stbi_write_bmp_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        auto* p = static_cast<uint8_t*>(data);
        o->insert(o->end(), p, p + size);
      },
      &out, static_cast<int>(img.width), static_cast<int>(img.height), comp, pixels.data());
  return out;
}

inline Bytes LosslessWebpOf(const Image& img) {
  uint8_t* out = nullptr;
  size_t n =
      WebPEncodeLosslessRGBA(img.rgba.data(), static_cast<int>(img.width),
                             static_cast<int>(img.height), static_cast<int>(img.width * 4), &out);
  Bytes bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

inline Bytes JpegOf(const Image& img) {
  Bytes out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        auto* p = static_cast<uint8_t*>(data);
        o->insert(o->end(), p, p + size);
      },
      &out, static_cast<int>(img.width), static_cast<int>(img.height), 4, img.rgba.data(), 90);
  return out;
}

// A PNG that is only a signature and an IHDR chunk: enough for the header
// to announce its size, with no pixels behind it.
inline Bytes PngHeaderOnly(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) {
      b.push_back(static_cast<uint8_t>(v >> s));
    }
  }
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, RGBA, methods, CRC
  return b;
}

inline void PutLE(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + static_cast<size_t>(width)) {
    b.resize(at + static_cast<size_t>(width));
  }
  for (int i = 0; i < width; ++i) {
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// A DIB header of header_size bytes (zero-filled past the common fields).
struct DibSpec {
  uint32_t header_size = 40;
  int32_t width = 1;
  int32_t height = 1;
  uint16_t bits = 32;
  uint32_t compression = 0;
  uint32_t colors_used = 0;
};

inline Bytes DibHeader(const DibSpec& s) {
  Bytes b(s.header_size < 40 ? 40 : s.header_size, 0);
  PutLE(b, 0, s.header_size, 4);
  PutLE(b, 4, static_cast<uint32_t>(s.width), 4);
  PutLE(b, 8, static_cast<uint32_t>(s.height), 4);
  PutLE(b, 12, 1, 2);
  PutLE(b, 14, s.bits, 2);
  PutLE(b, 16, s.compression, 4);
  PutLE(b, 32, s.colors_used, 4);
  return b;
}

inline Bytes Concat(Bytes a, std::initializer_list<uint8_t> tail) {
  a.insert(a.end(), tail);
  return a;
}

}  // namespace murvane::clipboard::testing
