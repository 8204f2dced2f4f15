// Tray icon images: pixel rules of the status dot, the offline tint and the
// straight-alpha blend, and the icon-resource DIB both ways.
#include "shell/tray_icons.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "config/icon_frames.h"

namespace murvane::shell {

namespace {

// Builds tray images as straight-alpha RGBA and converts them to and from a 32-bit icon DIB. The
// base frame comes from ICO bytes or, without an exact fit, is one flat colour; rendering tints it
// first when offline and paints the dot afterwards, so the dot keeps its full colour. The encoder
// writes header, colour rows and mask, and the decoder checks header and length against that same
// layout but takes transparency from the colour rows alone. The 24-pixel base is the one image
// kept between calls, filled under a once_flag.
constexpr std::array<uint8_t, 3> kFallback = {79, 107, 237};
constexpr std::array<uint8_t, 3> kDotConnected = {16, 185, 129};
constexpr std::array<uint8_t, 3> kDotDisconnected = {245, 158, 11};
constexpr std::array<uint8_t, 3> kRing = {15, 23, 42};
// Radii in pixels from the dot's centre. They do not scale with the icon, so the dot fills a
// larger share of a 24-pixel icon than of a 32-pixel one.
constexpr double kCore = 3.6;
constexpr double kRingOuter = 4.9;
constexpr double kEdgeOuter = 5.4;
constexpr uint32_t kHeaderSize = 40;

uint8_t clampRound(double v) {
  // The range is cut before the cast because converting an out-of-range double to uint8_t is
  // undefined.
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(std::round(v));  // halves away from zero
}

uint8_t* pixelAt(RgbaImage& img, int x, int y) {
  return &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint32_t>(in[at]) | (static_cast<uint32_t>(in[at + 1]) << 8) |
         (static_cast<uint32_t>(in[at + 2]) << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
}
uint16_t get16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

// One bit per pixel, padded to whole 32-bit words: widths 24 and 32 both give 4 bytes, width 33
// gives 8.
size_t maskStride(int width) { return static_cast<size_t>((width + 31) / 32) * 4; }

}  // namespace

RgbaImage fallbackTrayIcon(int size) {
  RgbaImage img{size, size, {}};
  img.pixels.reserve(static_cast<size_t>(size) * size * 4);
  for (int i = 0; i < size * size; ++i) {
    img.pixels.insert(img.pixels.end(), {kFallback[0], kFallback[1], kFallback[2], 255});
  }
  return img;
}

RgbaImage loadBaseTrayIconFrom(std::span<const uint8_t> ico, int size) {
  auto frame = config::DecodeICOFrame(ico, size);
  // Both sides and the byte count must fit, since rendering and encoding index the pixels from
  // width and height without bounds checks.
  if (!frame || frame->Width != size || frame->Height != size ||
      frame->Pix.size() != static_cast<size_t>(size) * size * 4) {
    return fallbackTrayIcon(size);
  }
  return RgbaImage{size, size, std::move(frame->Pix)};
}

RgbaImage loadBaseTrayIcon(int size) { return loadBaseTrayIconFrom(config::EmbeddedIcon(), size); }

const RgbaImage& baseTrayIcon24() {
  static std::once_flag once;
  static RgbaImage base;
  std::call_once(once, [] { base = loadBaseTrayIcon(24); });
  return base;
}

void applyOfflineTint(RgbaImage& img) {
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    uint8_t* p = &img.pixels[i];
    if (p[3] == 0) continue;
    const double R = p[0], G = p[1], B = p[2];
    // The weights add up to 1, so a grey is its own L: 128 gives r = 125.76, g = 132.88, b =
    // 145.84, stored as 126, 133, 146.
    const double L = 0.299 * R + 0.587 * G + 0.114 * B;
    double r = 0.92 * L + 8, g = 0.96 * L + 10, b = 1.03 * L + 14;
    // Above 210 the tint fades back to the original colour, with t running from 0 at 210 to 1 at
    // 255, so there is no visible step; L = 232.5 mixes the two half and half.
    if (L > 210) {
      const double t = (L - 210) / 45;
      r = r * (1 - t) + R * t;
      g = g * (1 - t) + G * t;
      b = b * (1 - t) + B * t;
    }
    p[0] = clampRound(r);
    p[1] = clampRound(g);
    p[2] = clampRound(b);
  }
}

std::array<uint8_t, 4> blendOverNRGBA(std::array<uint8_t, 4> dst, std::array<uint8_t, 3> src,
                                      uint8_t sa) {
  const double as = sa / 255.0;
  const double ad = dst[3] / 255.0;
  const double out = ad * (1 - as) + as;
  if (out <= 0.000001) return {0, 0, 0, 0};
  std::array<uint8_t, 4> res{};
  for (int c = 0; c < 3; ++c) {
    // Straight alpha stores colours unmultiplied, so each is weighted by its alpha and the sum
    // divided by the resulting alpha. Over a transparent pixel the source colour survives as it
    // is: 15 * 0.8 / 0.8 = 15.
    res[c] = clampRound((dst[c] * ad * (1 - as) + src[c] * as) / out);
  }
  res[3] = clampRound(out * 255);
  return res;
}

RgbaImage renderTrayIconFrom(RgbaImage img, bool connected) {
  if (!connected) applyOfflineTint(img);
  const int size = img.width;
  // This is 26.5 for a 32-pixel icon. The one value serves x and y, which puts the dot in the
  // corner only when the image is square.
  const double centre = size - 5.5;
  const auto& dot = connected ? kDotConnected : kDotDisconnected;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < size; ++x) {
      // Measured from the pixel's middle, hence the 0.5: pixel (26, 26) of a 32-pixel icon lies at
      // 0, pixel (30, 26) at 4.0 and so in the ring.
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      uint8_t* p = pixelAt(img, x, y);
      if (d <= kCore) {
        p[0] = dot[0], p[1] = dot[1], p[2] = dot[2], p[3] = 255;
      } else if (d <= kRingOuter) {
        p[0] = kRing[0], p[1] = kRing[1], p[2] = kRing[2], p[3] = 255;
      } else if (d <= kEdgeOuter) {
        // The band is half a pixel wide, so doubling takes coverage from 1 at 4.9 down to 0 at
        // 5.4.
        const double c = std::clamp((kEdgeOuter - d) * 2, 0.0, 1.0);
        auto out = blendOverNRGBA({p[0], p[1], p[2], p[3]}, kRing, clampRound(c * 255));
        std::copy(out.begin(), out.end(), p);
      }
    }
  }
  return img;
}

RgbaImage renderTrayIconRGBA(int size, bool connected) {
  return renderTrayIconFrom(loadBaseTrayIcon(size), connected);
}

std::vector<uint8_t> encodeIconDIB(const RgbaImage& img) {
  const int w = img.width, h = img.height;
  const size_t stride = maskStride(w);
  const size_t imageSize = stride * h + static_cast<size_t>(w) * h * 4;
  std::vector<uint8_t> out(kHeaderSize + imageSize, 0);
  put32(out, 0, kHeaderSize);
  put32(out, 4, static_cast<uint32_t>(w));
  // The height field counts colour and mask rows together, 64 for a 32-pixel icon;
  // createIconFromDIB halves it again.
  put32(out, 8, static_cast<uint32_t>(2 * h));
  put16(out, 12, 1);
  put16(out, 14, 32);
  put32(out, 16, 0);
  put32(out, 20, static_cast<uint32_t>(imageSize));
  size_t at = kHeaderSize;
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      out[at++] = p[2];
      out[at++] = p[1];
      out[at++] = p[0];
      out[at++] = p[3];
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      if (img.pixels[(static_cast<size_t>(y) * w + x) * 4 + 3] == 0) {
        // The leftmost pixel is the top bit: x = 10 sets 0x20 in the row's second byte.
        out[at + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
    at += stride;
  }
  return out;
}

std::vector<uint8_t> BuildAppIconDIBResource() { return encodeIconDIB(loadBaseTrayIcon(32)); }

std::vector<uint8_t> BuildIconDIBResource(bool connected) {
  return encodeIconDIB(renderTrayIconRGBA(32, connected));
}

std::optional<RgbaImage> createIconFromDIB(std::span<const uint8_t> dib) {
  if (dib.size() < kHeaderSize || get32(dib, 0) != kHeaderSize) return std::nullopt;
  const uint32_t w = get32(dib, 4), h2 = get32(dib, 8);
  // Limiting each side to 256 before multiplying keeps the size arithmetic below from overflowing.
  if (w == 0 || w > 256 || h2 == 0 || h2 % 2 != 0 || h2 / 2 > 256 || get16(dib, 12) != 1 ||
      get16(dib, 14) != 32 || get32(dib, 16) != 0) {
    return std::nullopt;
  }
  const uint32_t h = h2 / 2;
  const size_t colour = static_cast<size_t>(w) * h * 4;
  const size_t imageSize = maskStride(static_cast<int>(w)) * h + colour;
  // An exact length, neither short nor long, is what lets the row loop read without further
  // checks.
  if (get32(dib, 20) != imageSize || dib.size() != kHeaderSize + imageSize) return std::nullopt;
  RgbaImage img{static_cast<int>(w), static_cast<int>(h), std::vector<uint8_t>(colour)};
  size_t at = kHeaderSize;
  for (int y = static_cast<int>(h) - 1; y >= 0; --y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[2] = dib[at++];
      p[1] = dib[at++];
      p[0] = dib[at++];
      p[3] = dib[at++];
    }
  }
  return img;
}

}  // namespace murvane::shell
