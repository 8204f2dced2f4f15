// The taskbar's progress icon: the 24-pixel tray base image inside a ring
// that fills clockwise from twelve o'clock, with a small badge in the lower
// right for "paused", "waiting" and "reconnecting". 32 x 32, straight alpha,
// 4 x 4 samples per pixel.
//
//   auto dib = shell::TaskbarIconDIB(frame.Percent, frame.State, frame.Color);
//   auto image = shell::createIconFromDIB(dib);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ui_types.h"

namespace murvane::shell {

using Rgba = std::array<uint8_t, 4>;  // R, G, B, A

inline constexpr int kTaskbarIconSize = 32;

// The badge's pixel at (x, y) from the badge's centre; alpha 0 where the
// state has no badge or the point is outside its disc.
[[nodiscard]] Rgba taskbarBadge(std::string_view state, double x, double y);

// One sample at (x, y) of the 32 x 32 icon: the badge, the base pixel inside
// radius 11, the ring from radius 12 to 16 (ring colour where the sweep in
// radians passes the angle, black beyond), transparent elsewhere.
[[nodiscard]] Rgba taskbarSample(std::string_view state, Rgba base, double x, double y,
                                 double sweep, platform::Rgb ring);

// The ring colour for "#RRGGBB"; anything else gives the default orange.
[[nodiscard]] platform::Rgb taskbarRingColor(std::string_view color);

// The icon over a given base image (placed at 4, 4).
[[nodiscard]] platform::RgbaImage taskbarIconRGBA(const platform::RgbaImage& base, int percent,
                                                  std::string_view state, std::string_view color);

// The icon over the process's 24-pixel tray base, as an icon DIB.
[[nodiscard]] std::vector<uint8_t> TaskbarIconDIB(int percent, std::string_view state,
                                                  std::string_view color);

}  // namespace murvane::shell
