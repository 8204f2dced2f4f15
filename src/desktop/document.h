// The desktop page: one self-contained HTML document put together from the
// page template, the shared style sheet, the shared script (with the
// action vocabulary before it), the settings script, the main script and
// the 256-pixel frame of the application icon, all built into the program.
//
//   std::string html = desktop::startupDocument(key, /*dark=*/true);
#pragma once

#include <string>
#include <string_view>

namespace murvane::desktop {

inline constexpr std::string_view kPageVersion = "1.8.0";

// The document with key as the page's bridge key.
[[nodiscard]] std::string desktopDocument(std::string_view bridgeKey);
// The document the window loads first: marked for the start-up cover, and
// in the light palette before any script runs when dark is false.
[[nodiscard]] std::string startupDocument(std::string_view bridgeKey, bool dark);

// The built-in texts, for tests and the vocabulary.
[[nodiscard]] std::string_view embeddedActions();
[[nodiscard]] std::string_view embeddedTemplate();

}  // namespace murvane::desktop
