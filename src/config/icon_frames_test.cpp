/*
 * Decodes single frames out of ICO data and checks the chosen image or the exact error text, both
 * for the icon built into the program and for small files assembled in memory. SolidPNG makes a
 * one-colour image, Entry states what its directory slot should claim, and MakeICO lays the two
 * out as bytes. Because the claimed size and offset can differ from the real ones, a test can
 * falsify one field and keep the rest of the file well formed.
 */
#include "config/icon_frames.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "core/encoding.h"

namespace murvane::config {
namespace {

using Pixel = std::array<uint8_t, 4>;

Pixel At(const NRGBAImage& img, int x, int y) {
  // Rows start Stride() bytes apart and a pixel takes 4 bytes: with a stride of 16, pixel (3, 3)
  // starts at 3 * 16 + 4 * 3 = 60. The coordinates are not checked, so they must lie inside the
  // image.
  const size_t at =
      static_cast<size_t>(y) * static_cast<size_t>(img.Stride()) + 4 * static_cast<size_t>(x);
  return {img.Pix[at], img.Pix[at + 1], img.Pix[at + 2], img.Pix[at + 3]};
}

// The write callback for stb: context is the Bytes being filled. It appends, so output handed over
// in several pieces still ends up in order.
void Append(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// A w x h RGBA PNG filled with one pixel value.
Bytes SolidPNG(int w, int h, Pixel p) {
  std::vector<uint8_t> pix;
  for (int i = 0; i < w * h; ++i) pix.insert(pix.end(), p.begin(), p.end());
  Bytes png;
  // The row stride of 4 * w matches the tightly packed pixels above. stb returns 0 on failure,
  // which is recorded here while the helper still returns.
  EXPECT_NE(stbi_write_png_to_func(Append, &png, w, h, 4, pix.data(), 4 * w), 0);
  return png;
}

// Overwrites two existing bytes, low byte first as ICO and BMP require; b must already reach at +
// 2.
void PutU16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Little-endian as well: 40 is stored as 28 00 00 00.
void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

struct Entry {
  Entry(uint8_t w, uint8_t h, Bytes bytes, std::optional<uint32_t> data_size = std::nullopt,
        std::optional<uint32_t> data_offset = std::nullopt)
      : width(w), height(h), data(std::move(bytes)), size(data_size), offset(data_offset) {}

  // ICO keeps each side in one byte and writes 256 as 0.
  uint8_t width;
  uint8_t height;
  Bytes data;
  std::optional<uint32_t> size;    // default: data's length
  std::optional<uint32_t> offset;  // default: where the data is placed
};

// An ICO file: header, directory, then each entry's data in order.
Bytes MakeICO(const std::vector<Entry>& entries, uint16_t reserved = 0, uint16_t type = 1) {
  // The header takes 6 bytes and each directory entry 16, so with two entries the first image
  // starts at 38. The zero fill supplies the directory bytes that are not set below.
  Bytes b(6 + 16 * entries.size(), 0);
  PutU16(b, 0, reserved);
  PutU16(b, 2, type);
  PutU16(b, 4, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const size_t dir = 6 + 16 * i;
    b[dir] = e.width;
    b[dir + 1] = e.height;
    PutU16(b, dir + 4, 1);
    PutU16(b, dir + 6, 32);
    // value_or falls back only when nothing was given, so an explicit 0 is written as 0.
    PutU32(b, dir + 8, e.size.value_or(static_cast<uint32_t>(e.data.size())));
    // Read before the insert below, b.size() is exactly where this entry's data will begin.
    PutU32(b, dir + 12, e.offset.value_or(static_cast<uint32_t>(b.size())));
    b.insert(b.end(), e.data.begin(), e.data.end());
  }
  return b;
}

constexpr Pixel kOrange = {0xFF, 0x8A, 0x1F, 0xFF};

TEST(EmbeddedIcon, HoldsSevenPNGFramesThatDecodeToTheirSize) {
  const auto ico = EmbeddedIcon();
  ASSERT_GE(ico.size(), 6u);
  // The image count is a little-endian 16-bit field at bytes 4 and 5; the size check before it
  // keeps these reads in range.
  EXPECT_EQ(ico[4] | (ico[5] << 8), 7);
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    auto frame = DecodeICOFrame(size);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    EXPECT_EQ(frame->Width, size);
    EXPECT_EQ(frame->Height, size);
    ASSERT_EQ(frame->Pix.size(), static_cast<size_t>(size) * size * 4);
    // Transparent outside the rounded corner, the brand orange just inside
    // the left edge: alpha survives and colours are not premultiplied.
    EXPECT_EQ(At(*frame, 0, 0)[3], 0);
    // Integer division puts the sample at x = 1 for size 16 and x = 20 for size 256, halfway down.
    EXPECT_EQ(At(*frame, size * 8 / 100, size / 2), kOrange);
  }
}

TEST(DecodeICOFrame, TakesFirstEntryMatchingBothSides) {
  const Pixel red = {200, 10, 20, 255};
  const Pixel translucent = {10, 20, 30, 40};
  // Alpha 40 shows up premultiplication: the red value 10 would shrink to about 2.
  const Pixel blue = {0, 0, 255, 255};
  const Bytes ico = MakeICO({
      {4, 8, SolidPNG(4, 8, blue)},  // width matches, height does not
      {4, 4, SolidPNG(4, 4, red)},
      {4, 4, SolidPNG(4, 4, blue)},         // a later duplicate is not used
      {0, 0, SolidPNG(3, 3, translucent)},  // 256 by its bytes; ends the file exactly
  });
  auto four = DecodeICOFrame(ico, 4);
  ASSERT_TRUE(four.has_value()) << four.error().message();
  EXPECT_EQ(four->Width, 4);
  EXPECT_EQ(four->Height, 4);
  EXPECT_EQ(At(*four, 3, 3), red);

  // The image is returned as decoded; the caller checks its size.
  auto big = DecodeICOFrame(ico, 256);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->Width, 3);
  EXPECT_EQ(At(*big, 2, 1), translucent);
}

TEST(DecodeICOFrame, MalformedFilesAndMissingSizes) {
  const Bytes png = SolidPNG(16, 16, kOrange);
  // A frame stored as a bitmap: BITMAPINFOHEADER (40 bytes) and pixels.
  Bytes bmp(40 + 16 * 32 * 4, 0);
  PutU32(bmp, 0, 40);
  PutU32(bmp, 4, 16);
  PutU32(bmp, 8, 32);
  PutU16(bmp, 12, 1);
  PutU16(bmp, 14, 32);
  Bytes header_only = MakeICO({});
  // The file is only the 6-byte header, but now it announces one entry.
  PutU16(header_only, 4, 1);
  Bytes short_directory = MakeICO({{16, 16, png}, {32, 32, png}});
  // Leaves 37 bytes, one short of the 38 that two directory entries need.
  short_directory.resize(6 + 16 + 15);

  struct Case {
    const char* name;
    Bytes ico;
    int size;
    std::string want;
  };
  // The last entry's data ends the file, so claiming one byte more than the PNG has already runs
  // past it. An entry's bounds matter only once its sides match: asking for 20 passes over the
  // broken 16x16 entry and ends in "not found".
  const Case cases[] = {
      {"empty", {}, 16, "murvane.ico too short: 0 bytes"},
      {"five bytes", {0, 0, 1, 0, 1}, 16, "murvane.ico too short: 5 bytes"},
      {"reserved not 0", MakeICO({{16, 16, png}}, 1, 1), 16, "invalid ICO header"},
      {"type cursor", MakeICO({{16, 16, png}}, 0, 2), 16, "invalid ICO header"},
      {"directory missing", header_only, 16, "truncated ICO directory"},
      {"directory cut short", short_directory, 16, "truncated ICO directory"},
      {"data size 0", MakeICO({{16, 16, png, 0u}}), 16, "invalid ICO entry 0 bounds"},
      {"data past the end",
       MakeICO({{16, 16, png}, {32, 32, png, static_cast<uint32_t>(png.size() + 1)}}), 32,
       "invalid ICO entry 1 bounds"},
      // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, inside the file.
      {"offset plus size wraps 32 bits", MakeICO({{16, 16, png, 0x20u, 0xFFFFFFF0u}}), 16,
       "invalid ICO entry 0 bounds"},
      {"bitmap frame", MakeICO({{16, 16, bmp}}), 16, "decode 16x16 ICO frame: not a PNG image"},
      {"bad entry not asked for is not read", MakeICO({{16, 16, png, 0u}, {32, 32, png}}), 20,
       "size 20x20 not found in murvane.ico"},
      {"0 is not a size", MakeICO({{0, 0, png}}), 0, "size 0x0 not found in murvane.ico"},
  };
  for (const auto& c : cases) {
    auto frame = DecodeICOFrame(c.ico, c.size);
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error().message(), c.want) << c.name;
  }
}

TEST(DecodeICOFrame, CorruptPNGKeepsDecoderCause) {
  Bytes broken = SolidPNG(16, 16, kOrange);
  // The signature (8 bytes) and the IHDR chunk (25) end at byte 33, so 40 keeps them whole and
  // cuts into the next chunk.
  broken.resize(40);  // signature and header, the image data cut off
  auto frame = DecodeICOFrame(MakeICO({{16, 16, broken}}), 16);
  ASSERT_FALSE(frame.has_value());
  const std::string prefix = "decode 16x16 ICO frame: ";
  // The decoder's own wording is not fixed here; the last check only requires that it follows the
  // prefix unchanged.
  EXPECT_EQ(frame.error().message().substr(0, prefix.size()), prefix);
  ASSERT_NE(frame.error().cause(), nullptr);
  EXPECT_FALSE(frame.error().cause()->message().empty());
  EXPECT_EQ(frame.error().message(), prefix + frame.error().cause()->message());
}

TEST(DecodeICOFrame, EmbeddedIconMissesOtherSizes) {
  // The overload without bytes reads the built-in icon, which has no 20x20 frame.
  auto frame = DecodeICOFrame(20);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "size 20x20 not found in murvane.ico");
}

}  // namespace
}  // namespace murvane::config
