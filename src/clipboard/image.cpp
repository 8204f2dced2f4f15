#include "clipboard/image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace murvane::clipboard {
namespace {

enum class Format { kUnknown, kPNG, kJPEG, kBMP, kWebP };

bool HasPrefix(std::span<const uint8_t> data, std::string_view prefix, size_t at = 0) {
  return data.size() >= at + prefix.size() &&
         std::memcmp(data.data() + at, prefix.data(), prefix.size()) == 0;
}

Format Sniff(std::span<const uint8_t> data) {
  if (HasPrefix(data, "\x89PNG\r\n\x1a\n")) {
    return Format::kPNG;
  }
  if (HasPrefix(data, "\xff\xd8")) {
    return Format::kJPEG;
  }
  if (HasPrefix(data, "BM")) {
    return Format::kBMP;
  }
  if (HasPrefix(data, "RIFF") && HasPrefix(data, "WEBP", 8)) {
    return Format::kWebP;
  }
  return Format::kUnknown;
}

const char* FormatName(Format f) {
  switch (f) {
    case Format::kPNG:
      return "png";
    case Format::kJPEG:
      return "jpeg";
    case Format::kBMP:
      return "bmp";
    case Format::kWebP:
      return "webp";
    case Format::kUnknown:
      break;
  }
  return "image";
}

Error UnknownFormat() { return Error("image: unknown format"); }

Error DecoderError(Format f, const char* reason) {
  return Error(std::string(FormatName(f)) + ": " + (reason != nullptr ? reason : "invalid data"));
}

}  // namespace

bool LooksLikeImage(std::span<const uint8_t> data) { return Sniff(data) != Format::kUnknown; }

Result<ImageSize> ReadImageSize(std::span<const uint8_t> data) {
  Format format = Sniff(data);
  if (format == Format::kUnknown) {
    return Fail(UnknownFormat());
  }
  if (format == Format::kWebP) {
    int w = 0;
    int h = 0;
    if (WebPGetInfo(data.data(), data.size(), &w, &h) == 0) {
      return Fail(DecoderError(format, "invalid header"));
    }
    return ImageSize{w, h};
  }
  // stb takes the length as an int.
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(DecoderError(format, "data too large"));
  }
  int w = 0;
  int h = 0;
  int comp = 0;
  if (stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp) == 0) {
    return Fail(DecoderError(format, stbi_failure_reason()));
  }
  return ImageSize{w, h};
}

Result<Image> DecodeImage(std::span<const uint8_t> data, uint64_t max_pixels) {
  auto size = ReadImageSize(data);
  if (!size) {
    return Fail(size.error());
  }
  if (size->width <= 0 || size->height <= 0) {
    return Fail(DecoderError(Sniff(data), "invalid dimensions"));
  }
  // Both factors are below 2^31, so the product cannot overflow.
  if (static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height) > max_pixels) {
    return Fail(DecoderError(Sniff(data), "image too large"));
  }

  Format format = Sniff(data);
  int w = 0;
  int h = 0;
  uint8_t* pixels = nullptr;
  void (*release)(void*) = nullptr;
  if (format == Format::kWebP) {
    pixels = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
    release = WebPFree;
  } else {
    int comp = 0;
    pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp, 4);
    release = stbi_image_free;
  }
  if (pixels == nullptr) {
    return Fail(
        DecoderError(format, format == Format::kWebP ? "decode failed" : stbi_failure_reason()));
  }
  std::unique_ptr<uint8_t, void (*)(void*)> owned(pixels, release);
  if (w <= 0 || h <= 0 || w != size->width || h != size->height) {
    return Fail(DecoderError(format, "inconsistent dimensions"));
  }
  Image image;
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  size_t n = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  image.rgba.assign(pixels, pixels + n);
  return image;
}

Result<Bytes> EncodePNG(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 ||
      image.height > static_cast<uint32_t>(INT_MAX) ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return Fail("invalid image for PNG encoding");
  }
  Bytes out;
  auto sink = [](void* context, void* chunk, int size) {
    auto* buffer = static_cast<Bytes*>(context);
    const auto* bytes = static_cast<const uint8_t*>(chunk);
    buffer->insert(buffer->end(), bytes, bytes + size);
  };
  int ok = stbi_write_png_to_func(sink, &out, static_cast<int>(image.width),
                                  static_cast<int>(image.height), 4, image.rgba.data(),
                                  static_cast<int>(image.width * 4));
  if (ok == 0) {
    return Fail("png encoder failed");
  }
  return out;
}

}  // namespace murvane::clipboard
