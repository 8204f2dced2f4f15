// Drawing is a pure function of the frame, so the caller redraws only when
// the frame changes. Sampling is done in integers after the per-sample
// colours so that equal inputs always give the same bytes.
#include "shell/taskbar_icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "shell/tray_icons.h"

namespace murvane::shell {
namespace {

constexpr Rgba kBlack = {0, 0, 0, 255};
constexpr Rgba kWhite = {255, 255, 255, 255};
constexpr Rgba kClear = {0, 0, 0, 0};
constexpr platform::Rgb kDefaultRing = {0xFF, 0x8A, 0x1F};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Rgba basePixel(const platform::RgbaImage& base, int x, int y) {
  if (!base.valid() || x < 0 || y < 0 || x >= base.width || y >= base.height) return kClear;
  const uint8_t* p = &base.pixels[(static_cast<size_t>(y) * base.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

Rgba taskbarBadge(std::string_view state, double x, double y) {
  const double d2 = x * x + y * y;
  if (d2 > 49) return kClear;
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  if (state == "paused") {
    if (d2 > 33.0625) return kWhite;
    const bool bar = ay < 3 && ax >= 1 && ax < 3;
    return bar ? kWhite : kBlack;
  }
  if (state == "waiting") {
    const bool rim = d2 > 20.25 && d2 <= 36;
    const bool upHand = ax < 1 && y >= -3.5 && y < 1;
    const bool rightHand = ay < 1 && x >= 0 && x < 3;
    return rim || upHand || rightHand ? kBlack : kWhite;
  }
  if (state == "reconnecting") {
    if (d2 > 33.0625) return kWhite;
    const bool plug = (ax >= 2.5 && ax <= 4.5 && ay <= 2) || (ax >= 4.5 && ay <= 0.875);
    const bool slash = std::fabs(x + 0.55 * y) < 0.95 && ay < 4;
    return plug || slash ? kWhite : kBlack;
  }
  return kClear;
}

Rgba taskbarSample(std::string_view state, Rgba base, double x, double y, double sweep,
                   platform::Rgb ring) {
  if (x >= 18 && y >= 18) {
    Rgba badge = taskbarBadge(state, x - 25, y - 25);
    if (badge[3] != 0) return badge;
  }
  const double dx = x - 16;
  const double dy = y - 16;
  const double d2 = dx * dx + dy * dy;
  if (d2 <= 121) return base;
  if (d2 < 144 || d2 > 256) return kClear;
  double angle = std::atan2(dx, -dy);
  if (angle < 0) angle += 2 * std::numbers::pi;
  if (sweep > angle) return {ring.r, ring.g, ring.b, 255};
  return kBlack;
}

platform::Rgb taskbarRingColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return kDefaultRing;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hexDigit(color[static_cast<size_t>(i) + 1]);
    if (v[i] < 0) return kDefaultRing;
  }
  return {static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
          static_cast<uint8_t>(v[4] * 16 + v[5])};
}

platform::RgbaImage taskbarIconRGBA(const platform::RgbaImage& base, int percent,
                                    std::string_view state, std::string_view color) {
  if (state == "waiting") percent = 0;
  percent = std::clamp(percent, 0, 100);
  const double sweep = 2 * std::numbers::pi * percent / 100.0;
  const platform::Rgb ring = taskbarRingColor(color);

  platform::RgbaImage img;
  img.width = kTaskbarIconSize;
  img.height = kTaskbarIconSize;
  img.pixels.assign(static_cast<size_t>(kTaskbarIconSize) * kTaskbarIconSize * 4, 0);
  for (int y = 0; y < kTaskbarIconSize; ++y) {
    for (int x = 0; x < kTaskbarIconSize; ++x) {
      const Rgba bp = basePixel(base, x - 4, y - 4);
      uint32_t sum[3] = {0, 0, 0};
      uint32_t alpha = 0;
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
          const Rgba s =
              taskbarSample(state, bp, x + (c + 0.5) / 4.0, y + (r + 0.5) / 4.0, sweep, ring);
          for (int k = 0; k < 3; ++k) sum[k] += static_cast<uint32_t>(s[k]) * s[3];
          alpha += s[3];
        }
      }
      if (alpha == 0) continue;
      uint8_t* out = &img.pixels[(static_cast<size_t>(y) * kTaskbarIconSize + x) * 4];
      for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>((sum[k] + alpha / 2) / alpha);
      out[3] = static_cast<uint8_t>((alpha + 8) / 16);
    }
  }
  return img;
}

std::vector<uint8_t> TaskbarIconDIB(int percent, std::string_view state, std::string_view color) {
  return encodeIconDIB(taskbarIconRGBA(baseTrayIcon24(), percent, state, color));
}

}  // namespace murvane::shell
