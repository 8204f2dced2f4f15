// What a send notice becomes: a toast that a click opens, when its key is
// well formed and the handler of notice addresses leads to this program;
// otherwise a balloon, cut to the notification area's fields. The decision
// is made where the notice is shown, in the order notices come.
//
//   auto form = platform::DecideSendNotice("已送达", "Bee · 文件 1 项", true, key,
//                                          platform::sendRegistered);
//   if (form && form->toast) ...;   // with the "default" action and form->key
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murvane::platform {

inline constexpr size_t kBalloonTitleUnits = 63;
inline constexpr size_t kBalloonBodyUnits = 255;

struct SendNoticeForm {
  bool toast = false;  // with the "default" action and the key
  std::string title;
  std::string body;
  bool sound = true;
  std::string key;  // empty for a balloon
};

// False for an empty body or a NUL in the title or the body: nothing is
// shown then.
[[nodiscard]] bool SendNoticeShowable(std::string_view title, std::string_view body);

// Nothing when not showable. A key of 32 of "0123456789abcdef" for which
// registered (asked only then) answers true: the toast, title and body
// whole with characters outside the XML range as U+FFFD. Else the balloon:
// no key, title cut to 63 and body to 255 UTF-16 units.
[[nodiscard]] std::optional<SendNoticeForm> DecideSendNotice(
    const std::string& title, const std::string& body, bool sound, const std::string& key,
    const std::function<bool()>& registered);

// The text with invalid UTF-8 and characters outside the XML character
// range (control characters but tab, line feed and carriage return;
// U+FFFE, U+FFFF) as U+FFFD.
[[nodiscard]] std::string XmlCharsOnly(std::string_view text);

// At most units UTF-16 units of text; a character that would be cut in half
// is dropped whole. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string CutUTF16(std::string_view text, size_t units);

}  // namespace murvane::platform
