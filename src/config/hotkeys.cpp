#include "config/hotkeys.h"

#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/messages.h"
#include "core/quote.h"
#include "core/text.h"

namespace murvane::config {
namespace {

// Per-rune simple upper-casing, as the key tables are written in upper case.
std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(d.rune))));
    }
    i += d.width;
  }
  return out;
}

std::optional<std::string_view> MouseToken(std::string_view upper) {
  struct Entry {
    std::string_view token;
    std::string_view trigger;
  };
  static constexpr std::array<Entry, 15> kTable{{
      {"LEFT", kMouseLeft},
      {"LBUTTON", kMouseLeft},
      {"MOUSELEFT", kMouseLeft},
      {"左键", kMouseLeft},
      {"鼠标左键", kMouseLeft},
      {"RIGHT", kMouseRight},
      {"RBUTTON", kMouseRight},
      {"MOUSERIGHT", kMouseRight},
      {"右键", kMouseRight},
      {"鼠标右键", kMouseRight},
      {"MIDDLE", kMouseMiddle},
      {"MBUTTON", kMouseMiddle},
      {"MOUSEMIDDLE", kMouseMiddle},
      {"中键", kMouseMiddle},
      {"鼠标中键", kMouseMiddle},
  }};
  for (const auto& e : kTable) {
    if (e.token == upper) {
      return e.trigger;
    }
  }
  return std::nullopt;
}

// Letters, digits and F1..F12, the keys a hotkey may use.
bool parseKeyToken(std::string_view upper, HotkeySpec& spec) {
  if (upper.size() == 1) {
    char c = upper[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      spec.KeyName = std::string(1, c);
      spec.VKCode = static_cast<uint32_t>(static_cast<unsigned char>(c));
      return true;
    }
    return false;
  }
  if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F') {
    int n = 0;
    for (char c : upper.substr(1)) {
      if (c < '0' || c > '9') {
        return false;
      }
      n = n * 10 + (c - '0');
    }
    if (upper[1] == '0' || n < 1 || n > 12) {
      return false;
    }
    spec.KeyName = std::string(upper);
    spec.VKCode = 0x70 + static_cast<uint32_t>(n - 1);
    return true;
  }
  return false;
}

bool IsModifierToken(std::string_view upper, HotkeySpec& spec) {
  if (upper == "CTRL" || upper == "CONTROL") {
    spec.Ctrl = true;
  } else if (upper == "SHIFT") {
    spec.Shift = true;
  } else if (upper == "ALT") {
    spec.Alt = true;
  } else {
    return false;
  }
  return true;
}

std::vector<std::string_view> SplitPlus(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t pos = s.find('+');
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

std::string HotkeySpec::Canonical() const {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) {
      out += '+';
    }
    out += part;
  };
  if (Ctrl) add("Ctrl");
  if (Shift) add("Shift");
  if (Alt) add("Alt");
  if (!MouseButton.empty()) {
    add(MouseButton);
  } else if (!KeyName.empty()) {
    add(KeyName);
  }
  return out;
}

bool HotkeySpec::IsDragTrigger() const {
  return MouseButton == kMouseLeft || MouseButton == kMouseRight;
}

Result<HotkeySpec> ParseHotkey(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) {
    return Fail(std::string(messages::kHotkeyEmpty));
  }
  HotkeySpec spec;
  bool has_trigger = false;
  for (std::string_view raw : SplitPlus(trimmed)) {
    std::string_view token = TrimSpace(raw);
    if (token.empty()) {
      continue;
    }
    std::string upper = ToUpper(token);
    if (IsModifierToken(upper, spec)) {
      continue;
    }
    if (has_trigger) {
      return Fail(std::string(messages::kDuplicateTrigger) + Quote(token));
    }
    if (auto mouse = MouseToken(upper)) {
      spec.MouseButton = std::string(*mouse);
    } else if (!parseKeyToken(upper, spec)) {
      return Fail(std::string(messages::kUnsupportedHotkeyKey) + Quote(token));
    }
    has_trigger = true;
  }
  if (!has_trigger) {
    return Fail(std::string(messages::kHotkeyNeedsTrigger));
  }
  if (!spec.Ctrl && !spec.Shift && !spec.Alt) {
    bool function_key = spec.VKCode >= 0x70 && spec.VKCode <= 0x7B;
    if (!function_key) {
      return Fail(std::string(messages::kHotkeyNeedsModifier));
    }
  }
  return spec;
}

std::string NormalizeHotkey(std::string_view text) {
  auto spec = ParseHotkey(text);
  if (!spec) {
    return std::string(kDefaultQuickSendHotkey);
  }
  return spec->Canonical();
}

}  // namespace murvane::config
