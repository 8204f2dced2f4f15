/*
 * Decides whether a notice is shown as a toast or a balloon and prepares its texts for that form.
 * Both text paths decode UTF-8 one code point at a time and encode it again, so invalid input
 * leaves as U+FFFD; the toast path also replaces what XML cannot hold, while the balloon path
 * counts UTF-16 units and stops at the limit. Nothing here keeps state between calls.
 */
#include "platform/send_notice_form.h"

#include <cstdint>

#include "core/encoding.h"

namespace murvane::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point from text at at, advancing at; invalid bytes give U+FFFD
// and advance by one.
char32_t NextCodePoint(std::string_view s, size_t& at) {
  // The caller must ensure at < s.size(). Each path advances at by at least one, which is what
  // ends the callers' loops.
  const auto b0 = static_cast<uint8_t>(s[at]);
  // n counts the continuation bytes, and min is the smallest code point that needs this length.
  size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  // at + n is the index of the last byte needed. For E4 BC at the end of a text, E4 fails here and
  // BC is then rejected as a lead byte, giving two U+FFFD.
  if (at + n >= s.size()) {
    ++at;
    return kReplacement;
  }
  for (size_t i = 1; i <= n; ++i) {
    const auto b = static_cast<uint8_t>(s[at + i]);
    if ((b & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E4 BC A0 goes 0x4, 0x13C, 0x4F20.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below 0x80), values past Unicode's end, and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += n + 1;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool XmlChar(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

bool SendNoticeShowable(std::string_view title, std::string_view body) {
  return !body.empty() && title.find('\0') == std::string_view::npos &&
         body.find('\0') == std::string_view::npos;
}

std::string XmlCharsOnly(std::string_view text) {
  std::string out;
  // Only a starting size: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t cp = NextCodePoint(text, at);
    AppendUTF8(out, XmlChar(cp) ? cp : kReplacement);
  }
  return out;
}

std::string CutUTF16(std::string_view text, size_t units) {
  std::string out;
  size_t used = 0;
  for (size_t at = 0; at < text.size();) {
    char32_t cp = NextCodePoint(text, at);
    const size_t need = cp >= 0x10000 ? 2 : 1;
    // Stops instead of skipping, so the result stays a prefix. With 254 of 255 units used, a
    // character needing two ends the text at 254.
    if (used + need > units) {
      break;
    }
    used += need;
    AppendUTF8(out, cp);
  }
  return out;
}

std::optional<SendNoticeForm> DecideSendNotice(const std::string& title, const std::string& body,
                                               bool sound, const std::string& key,
                                               const std::function<bool()>& registered) {
  if (!SendNoticeShowable(title, body)) {
    return std::nullopt;
  }
  // The order matters: the key is checked first so registered is not asked needlessly, and an
  // empty std::function would throw if called.
  if (IsLowerHex(key, 32) && registered && registered()) {
    return SendNoticeForm{.toast = true,
                          .title = XmlCharsOnly(title),
                          .body = XmlCharsOnly(body),
                          .sound = sound,
                          .key = key};
  }
  return SendNoticeForm{.toast = false,
                        .title = CutUTF16(title, kBalloonTitleUnits),
                        .body = CutUTF16(body, kBalloonBodyUnits),
                        .sound = sound,
                        .key = ""};
}

}  // namespace murvane::platform
