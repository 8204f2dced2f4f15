// The tray icon images: the application icon with a status dot in its
// bottom-right corner (green when connected, amber when not, the whole
// picture washed to a cool grey when not), drawn once at start from the
// embedded icon, encoded as icon-resource DIBs, and turned back into owned
// RGBA images for the desktop (a pixbuf, or a PNG for the indicator).
//
//   auto dib = shell::BuildIconDIBResource(true);
//   auto image = shell::createIconFromDIB(dib);   // nullopt for bad bytes
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ui_types.h"

namespace murvane::shell {

using platform::RgbaImage;

// Every pixel 79, 107, 237, opaque.
[[nodiscard]] RgbaImage fallbackTrayIcon(int size);

// The size x size frame of the embedded icon, or the fallback when it has
// none of exactly that size.
[[nodiscard]] RgbaImage loadBaseTrayIcon(int size);
// The same from the bytes of an ICO file.
[[nodiscard]] RgbaImage loadBaseTrayIconFrom(std::span<const uint8_t> ico, int size);
// The 24-pixel base, decoded once per process and shared.
[[nodiscard]] const RgbaImage& baseTrayIcon24();

// The offline grey, in place; fully transparent pixels are left alone.
void applyOfflineTint(RgbaImage& img);

// Source colour with alpha sa over the straight-alpha pixel dst (R, G, B, A).
[[nodiscard]] std::array<uint8_t, 4> blendOverNRGBA(std::array<uint8_t, 4> dst,
                                                    std::array<uint8_t, 3> src, uint8_t sa);

// The base image, tinted when not connected, with the status dot.
[[nodiscard]] RgbaImage renderTrayIconRGBA(int size, bool connected);
[[nodiscard]] RgbaImage renderTrayIconFrom(RgbaImage base, bool connected);

// The icon-resource DIB: a 40-byte header, colour rows bottom-up (B, G, R,
// A), then the AND mask rows bottom-up (a bit set where alpha is 0).
[[nodiscard]] std::vector<uint8_t> encodeIconDIB(const RgbaImage& img);
[[nodiscard]] std::vector<uint8_t> BuildAppIconDIBResource();
[[nodiscard]] std::vector<uint8_t> BuildIconDIBResource(bool connected);

// The DIB's colour rows back into an owned RGBA image; nullopt for empty or
// malformed bytes (a wrong header, size or length).
[[nodiscard]] std::optional<RgbaImage> createIconFromDIB(std::span<const uint8_t> dib);

}  // namespace murvane::shell
