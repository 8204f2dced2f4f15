// Appearance rules shared by the shell's native windows: the dark-theme
// rule, the drop zone's palette with the accent colour, the platform label
// of a device, its icon shape drawn from rounded rectangles, and the two
// drawing helpers (a filled rounded rectangle, one line of text).
//
// The "system" theme is the desktop's own: the tray keeps it in a cache
// (setSystemDark, from the appearance portal on the UI thread), so that
// DarkTheme never reads the bus, and so never while painting.
//
//   bool dark = shell::DarkTheme(cfg.Theme);          // "light" is the only light
//   auto colors = shell::dropColors(dark, cfg.Accent);
//   shell::DrawDeviceIcon(canvas, dpi, "android", "Mi Pad", cx, cy, ink, cut);
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/canvas.h"
#include "platform/ui_types.h"

namespace murvane::shell {

using platform::Rgb;

// "light": false; "system": the cached desktop setting; anything else
// (empty, "dark", even "Light"): true.
[[nodiscard]] bool DarkTheme(std::string_view theme);
[[nodiscard]] bool DarkTheme(std::string_view theme, bool systemDark);
// The desktop's setting as the tray last read it (false until then).
void setSystemDark(bool dark);
[[nodiscard]] bool systemDark();

// Palette roles by index.
enum dropColor {
  colorPanel = 0,
  colorPlate,
  colorText,
  colorBorder,
  colorMuted,
  colorTile,
  colorDefaultTile,
  colorDisabledTile,
  colorPick,
  colorAccent,
  colorOnAccent,
  colorOffline,
};
[[nodiscard]] std::array<Rgb, 12> dropColors(bool dark, std::string_view accent);
// "#RRGGBB" as a colour; black for anything else.
[[nodiscard]] Rgb hexColor(std::string_view hex);

[[nodiscard]] std::string DevicePlatform(std::string_view platform);
[[nodiscard]] std::string deviceShape(std::string_view platform, std::string_view name);

// The icon of a shape ("phone", "monitor" or "tablet" drawing chosen from
// the lower-cased shape text) centred on (cx, cy) at dpi.
void deviceIcon(platform::Canvas& canvas, int dpi, std::string_view shape, int cx, int cy, Rgb ink,
                Rgb cut);
void DrawDeviceIcon(platform::Canvas& canvas, int dpi, std::string_view platform,
                    std::string_view name, int cx, int cy, Rgb ink, Rgb cut);

// Filled, 1-pixel border, corner radius ellipse ÷ 2.
void dropRound(platform::Canvas& canvas, int left, int top, int right, int bottom, int ellipse,
               Rgb fill, Rgb border);
// One line, vertically centred, end ellipsis, centred horizontally on
// request; an empty text, or one holding a NUL, draws nothing.
void dropText(platform::Canvas& canvas, std::string_view text, int left, int top, int right,
              int bottom, const platform::FontSpec& font, Rgb color, bool centre);
void drawWinText(platform::Canvas& canvas, std::string_view text, const platform::Rect& r,
                 const platform::FontSpec& font, Rgb color, bool centre);

}  // namespace murvane::shell
