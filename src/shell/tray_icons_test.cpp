// Tray icon images: the DIB's exact bytes, the dot's zones, the tint and
// the fallback, and the DIB read back.
#include "shell/tray_icons.h"

#include <gtest/gtest.h>

namespace murvane::shell {
namespace {

// Checks the icon code down to single bytes. The small readers here work out DIB offsets
// themselves instead of calling the encoder's helpers, so a mistake in the layout cannot cancel
// itself out. Pixels are picked by their distance from the dot's centre to hit core, ring and
// faded edge, while pixels far from it show the base. The last tests send a DIB back through the
// decoder, first whole and then damaged in one place at a time.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// B, G, R, A of pixel (x, y) in a DIB of size w x h (rows bottom-up).
std::array<uint8_t, 4> dibPixel(const std::vector<uint8_t>& dib, int w, int h, int x, int y) {
  // Row 0 of the image is stored last: pixel (26, 26) of a 32-pixel icon is in stored row 5, at 40
  // + (5 * 32 + 26) * 4 = 784.
  size_t at = 40 + (static_cast<size_t>(h - 1 - y) * w + x) * 4;
  return {dib[at], dib[at + 1], dib[at + 2], dib[at + 3]};
}

bool maskBit(const std::vector<uint8_t>& dib, int w, int h, int x, int y) {
  const size_t stride = ((w + 31) / 32) * 4;
  // The mask starts after all colour rows, at 40 + 4096 = 4136 for a 32-pixel icon, and is
  // bottom-up as well.
  size_t at = 40 + static_cast<size_t>(w) * h * 4 + static_cast<size_t>(h - 1 - y) * stride;
  return (dib[at + x / 8] & (0x80 >> (x % 8))) != 0;
}

TEST(TrayIcons, ThirtyTwoPixelDIBHeaderAndDot) {
  for (bool connected : {true, false}) {
    auto dib = BuildIconDIBResource(connected);
    // 40 header bytes, 32 * 32 * 4 = 4096 of colour and 32 * 4 = 128 of mask.
    ASSERT_EQ(dib.size(), 4264u);
    EXPECT_EQ(le32(dib, 0), 40u);
    EXPECT_EQ(le32(dib, 4), 32u);
    EXPECT_EQ(le32(dib, 8), 64u);
    EXPECT_EQ(le16(dib, 12), 1u);
    EXPECT_EQ(le16(dib, 14), 32u);
    EXPECT_EQ(le32(dib, 16), 0u);
    EXPECT_EQ(le32(dib, 20), 4224u);
    // The centre of the dot, at distance 0. Expected values are in B, G, R, A order, so the colour
    // constants appear reversed.
    auto core = dibPixel(dib, 32, 32, 26, 26);
    if (connected) {
      EXPECT_EQ(core, (std::array<uint8_t, 4>{129, 185, 16, 255}));
    } else {
      EXPECT_EQ(core, (std::array<uint8_t, 4>{11, 158, 245, 255}));
    }
    // At distance 4.0 this pixel is in the ring, which looks the same in both states because the
    // tint runs before the dot is drawn.
    EXPECT_EQ(dibPixel(dib, 32, 32, 30, 26), (std::array<uint8_t, 4>{42, 23, 15, 255}));
  }
}

TEST(TrayIcons, EdgeOfTheDotOverATransparentPixel) {
  // With an all-transparent base, whatever is visible afterwards was painted by the dot alone.
  RgbaImage clear{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  RgbaImage img = renderTrayIconFrom(clear, true);
  // (31, 26): d = 5.0 from (26.5, 26.5), coverage (5.4 - 5.0) x 2 = 0.8.
  const uint8_t* p = &img.pixels[(26 * 32 + 31) * 4];
  EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}),
            (std::array<uint8_t, 4>{15, 23, 42, 204}));
  auto dib = encodeIconDIB(img);
  EXPECT_TRUE(maskBit(dib, 32, 32, 0, 0));     // alpha 0
  EXPECT_FALSE(maskBit(dib, 32, 32, 31, 26));  // alpha 204
  EXPECT_FALSE(maskBit(dib, 32, 32, 26, 26));
}

TEST(TrayIcons, OfflineTint) {
  struct tintCase {
    std::array<uint8_t, 4> in;
    std::array<uint8_t, 4> out;
  };
  const tintCase cases[] = {
      {{128, 128, 128, 255}, {126, 133, 146, 255}},  // grey turns cool
      {{255, 255, 255, 255}, {255, 255, 255, 255}},  // white stays (t = 1)
      {{200, 10, 10, 0}, {200, 10, 10, 0}},          // transparent left alone
      {{128, 128, 128, 77}, {126, 133, 146, 77}},    // alpha unchanged
  };
  for (const auto& c : cases) {
    RgbaImage img{1, 1, {c.in[0], c.in[1], c.in[2], c.in[3]}};
    applyOfflineTint(img);
    EXPECT_EQ((std::array<uint8_t, 4>{img.pixels[0], img.pixels[1], img.pixels[2], img.pixels[3]}),
              c.out);
  }
}

TEST(TrayIcons, TwentyFourPixelDIBSize) {
  auto dib = encodeIconDIB(baseTrayIcon24());
  // 40 + 24 * 24 * 4 + 24 * 4; a 24-bit mask row is padded to 4 bytes.
  EXPECT_EQ(dib.size(), 2440u);
  EXPECT_EQ(le32(dib, 20), 2400u);
  EXPECT_EQ(&baseTrayIcon24(), &baseTrayIcon24());  // decoded once, shared
}

TEST(TrayIcons, NoFrameOfTheSizeGivesTheFallbackWithTheDot) {
  // Three bytes are fewer than an ICO file's own 6-byte header, so no frame can come out of them.
  const std::vector<uint8_t> notAnIcon = {1, 2, 3};
  RgbaImage base = loadBaseTrayIconFrom(notAnIcon, 32);
  auto dib = encodeIconDIB(renderTrayIconFrom(base, true));
  EXPECT_EQ(dibPixel(dib, 32, 32, 0, 0), (std::array<uint8_t, 4>{237, 107, 79, 255}));
  EXPECT_EQ(dibPixel(dib, 32, 32, 26, 26), (std::array<uint8_t, 4>{129, 185, 16, 255}));
}

TEST(TrayIcons, EmbeddedIconHasItsOwnThirtyTwoPixelFrame) {
  RgbaImage base = loadBaseTrayIcon(32);
  // Catches the fallback silently standing in for the embedded icon, which the size checks alone
  // would not show.
  EXPECT_NE(base, fallbackTrayIcon(32));
}

TEST(TrayIcons, DIBReadsBackIntoTheSameImage) {
  RgbaImage img = renderTrayIconRGBA(32, false);
  auto back = createIconFromDIB(encodeIconDIB(img));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, img);
}

TEST(TrayIcons, MalformedDIBsGiveNoImage) {
  auto good = BuildIconDIBResource(true);
  auto truncated = good;
  truncated.pop_back();
  auto badHeader = good;
  // Every damaged copy breaks a different check: total length, header size, the image size field,
  // and the even height.
  badHeader[0] = 41;
  auto badSize = good;
  badSize[20] ^= 1;
  auto oddHeight = good;
  oddHeight[8] = 63;
  for (const auto& dib : {std::vector<uint8_t>{}, truncated, badHeader, badSize, oddHeight}) {
    EXPECT_FALSE(createIconFromDIB(dib).has_value());
  }
}

}  // namespace
}  // namespace murvane::shell
