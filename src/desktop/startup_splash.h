// The start-up cover of the desktop window: from the window's creation
// until the page reports its first frame, a plain panel in the page's
// background colour (#121318, or white in the light theme) covers the web
// view, with the application icon fading in at its centre: invisible for
// the first 300 ms, then rising in a straight line to opaque at 450 ms.
//
// The theme comes from the environment variable the launcher sets; this
// process sets it again to the colour it chose, so that the web view's own
// background matches the cover.
//
//   bool dark = desktop::startupThemeFromEnvironment();
//   int a = desktop::iconAlpha(std::chrono::milliseconds(375), false);   // 127
//   desktop::paintCover(cr, w, h, dark, a, /*dpi=*/96);
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

typedef struct _cairo cairo_t;

namespace murvane::desktop {

inline constexpr const char* kBackgroundVariable = "WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
inline constexpr std::string_view kDarkBackground = "FF121318";
inline constexpr std::string_view kLightBackground = "FFFFFFFF";

// Dark unless the variable is exactly "FFFFFFFF"; then sets it to the
// chosen colour in this process.
[[nodiscard]] bool startupThemeFromEnvironment();

// 0 once revealed; else min(max(e − 300 ms, 0), 150 ms) × 255 ÷ 150 ms.
[[nodiscard]] int iconAlpha(std::chrono::milliseconds sinceAttach, bool revealed);

// The icon's side: dpi × 32 ÷ 96, at least 32.
[[nodiscard]] int splashIconSize(int dpi);

// Paints the cover on cr over width × height: the background, and the
// 32-pixel icon frame at splashIconSize(dpi), centred at integer halves,
// blended with alpha (nothing for 0).
void paintCover(cairo_t* cr, int width, int height, bool dark, int alpha, int dpi);

}  // namespace murvane::desktop
