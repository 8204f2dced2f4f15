#include "config/icon_frames.h"

#include <stb/stb_image.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

#include <fmt/format.h>

// Generated at build time from assets/murvane.ico (cmake/embed.cmake).
namespace murvane::embedded {
extern const unsigned char murvane_icon[];
extern const std::size_t murvane_icon_size;
}  // namespace murvane::embedded

namespace murvane::config {
namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr std::array<uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A width or height byte: 0 stands for 256.
int Dimension(uint8_t b) { return b == 0 ? 256 : b; }

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

Result<NRGBAImage> DecodePNG(std::span<const uint8_t> data) {
  // Frames must be PNG. Checking the signature first also keeps the decoder
  // from guessing another format (it takes almost any bytes for TGA).
  if (data.size() < kPNGSignature.size() ||
      std::memcmp(data.data(), kPNGSignature.data(), kPNGSignature.size()) != 0) {
    return Fail("not a PNG image");
  }
  if (data.size() > static_cast<size_t>(INT_MAX)) return Fail("PNG image too large");
  int w = 0;
  int h = 0;
  int channels = 0;
  std::unique_ptr<unsigned char, StbFree> pixels(
      stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &channels, 4));
  if (!pixels) return Fail(stbi_failure_reason());
  NRGBAImage img;
  img.Width = w;
  img.Height = h;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  img.Pix.assign(pixels.get(), pixels.get() + n);
  return img;
}

}  // namespace

std::span<const uint8_t> EmbeddedIcon() {
  return {embedded::murvane_icon, embedded::murvane_icon_size};
}

Result<NRGBAImage> DecodeICOFrame(int size) { return DecodeICOFrame(EmbeddedIcon(), size); }

Result<NRGBAImage> DecodeICOFrame(std::span<const uint8_t> ico, int size) {
  if (ico.size() < kHeaderSize)
    return Fail(fmt::format("murvane.ico too short: {} bytes", ico.size()));
  if (U16(ico, 0) != 0 || U16(ico, 2) != 1) return Fail("invalid ICO header");
  const size_t count = U16(ico, 4);
  if (ico.size() < kHeaderSize + kEntrySize * count) return Fail("truncated ICO directory");

  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kHeaderSize + kEntrySize * i;
    if (Dimension(ico[entry]) != size || Dimension(ico[entry + 1]) != size) continue;
    // 64-bit sums: offset plus length can pass 4 GiB and must not wrap.
    const uint64_t length = U32(ico, entry + 8);
    const uint64_t offset = U32(ico, entry + 12);
    if (length == 0 || offset + length > ico.size()) {
      return Fail(fmt::format("invalid ICO entry {} bounds", i));
    }
    auto frame = DecodePNG(ico.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)));
    if (!frame) {
      return Fail(Error::WithCause(
          fmt::format("decode {}x{} ICO frame: {}", size, size, frame.error().message()),
          frame.error()));
    }
    return frame;
  }
  return Fail(fmt::format("size {}x{} not found in murvane.ico", size, size));
}

}  // namespace murvane::config
