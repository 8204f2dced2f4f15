#include "config/hotkeys.h"

#include <unicode/uchar.h>

#include <algorithm>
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

// Keys a shortcut may use beyond letters, digits, F1..F12 and the keypad
// digits, with their Windows virtual-key codes. Several spellings may name
// one key.
struct ShortcutKey {
  std::string_view token;  // upper case
  std::string_view name;   // canonical
  uint32_t code;
};
constexpr std::array<ShortcutKey, 40> kShortcutKeys{{
    {"LEFT", "Left", 0x25},
    {"ARROWLEFT", "Left", 0x25},
    {"UP", "Up", 0x26},
    {"ARROWUP", "Up", 0x26},
    {"RIGHT", "Right", 0x27},
    {"ARROWRIGHT", "Right", 0x27},
    {"DOWN", "Down", 0x28},
    {"ARROWDOWN", "Down", 0x28},
    {"SPACE", "Space", 0x20},
    {"HOME", "Home", 0x24},
    {"END", "End", 0x23},
    {"PAGEUP", "PageUp", 0x21},
    {"PAGEDOWN", "PageDown", 0x22},
    {"NUMPADADD", "NumpadAdd", 0x6B},
    {"NUMPADSUBTRACT", "NumpadSubtract", 0x6D},
    {"NUMPADMULTIPLY", "NumpadMultiply", 0x6A},
    {"NUMPADDIVIDE", "NumpadDivide", 0x6F},
    {"NUMPADDECIMAL", "NumpadDecimal", 0x6E},
    {"BACKQUOTE", "Backquote", 0xC0},
    {"`", "Backquote", 0xC0},
    {"MINUS", "Minus", 0xBD},
    {"-", "Minus", 0xBD},
    {"EQUAL", "Equal", 0xBB},
    {"=", "Equal", 0xBB},
    {"BRACKETLEFT", "BracketLeft", 0xDB},
    {"[", "BracketLeft", 0xDB},
    {"BRACKETRIGHT", "BracketRight", 0xDD},
    {"]", "BracketRight", 0xDD},
    {"BACKSLASH", "Backslash", 0xDC},
    {"\\", "Backslash", 0xDC},
    {"SEMICOLON", "Semicolon", 0xBA},
    {";", "Semicolon", 0xBA},
    {"QUOTE", "Quote", 0xDE},
    {"'", "Quote", 0xDE},
    {"COMMA", "Comma", 0xBC},
    {",", "Comma", 0xBC},
    {"PERIOD", "Period", 0xBE},
    {".", "Period", 0xBE},
    {"SLASH", "Slash", 0xBF},
    {"/", "Slash", 0xBF},
}};

constexpr uint32_t kVKNumpad0 = 0x60;
constexpr uint32_t kVKF1 = 0x70;
constexpr uint32_t kVKF12 = 0x7B;
constexpr uint32_t kVKPageUp = 0x21;  // PageUp, PageDown, End, Home and the arrows
constexpr uint32_t kVKDown = 0x28;

bool IsFunctionKey(uint32_t code) { return code >= kVKF1 && code <= kVKF12; }

// The shortcut key lookup: the hotkey keys, then the keypad digits, then the
// table.
bool shortcutKey(std::string_view upper, HotkeySpec& spec) {
  if (parseKeyToken(upper, spec)) {
    return true;
  }
  constexpr std::string_view kNumpad = "NUMPAD";
  if (upper.size() == kNumpad.size() + 1 && upper.starts_with(kNumpad)) {
    char d = upper.back();
    if (d >= '0' && d <= '9') {
      spec.KeyName = "Numpad" + std::string(1, d);
      spec.VKCode = kVKNumpad0 + static_cast<uint32_t>(d - '0');
      return true;
    }
  }
  for (const auto& k : kShortcutKeys) {
    if (k.token == upper) {
      spec.KeyName = std::string(k.name);
      spec.VKCode = k.code;
      return true;
    }
  }
  return false;
}

// Sets the modifier that upper names; false when it is not a modifier.
// *repeated tells whether it was already set.
bool ShortcutModifier(std::string_view upper, HotkeySpec& spec, bool* repeated) {
  bool* flag = nullptr;
  if (upper == "CTRL" || upper == "CONTROL") {
    flag = &spec.Ctrl;
  } else if (upper == "SHIFT") {
    flag = &spec.Shift;
  } else if (upper == "ALT") {
    flag = &spec.Alt;
  } else {
    return false;
  }
  *repeated = *flag;
  *flag = true;
  return true;
}

// Without Ctrl a shortcut would take a key the user types with: only Alt,
// a function key, or Shift with a navigation key are left alone by typing.
bool ModifiersSufficeForShortcut(const HotkeySpec& spec) {
  if (spec.Ctrl || spec.Alt || IsFunctionKey(spec.VKCode)) {
    return true;
  }
  return spec.Shift && spec.VKCode >= kVKPageUp && spec.VKCode <= kVKDown;
}

// Ctrl alone with copy, paste, cut, select-all or undo.
bool IsEditShortcut(const HotkeySpec& spec) {
  if (!spec.Ctrl || spec.Shift || spec.Alt) {
    return false;
  }
  return spec.KeyName == "C" || spec.KeyName == "V" || spec.KeyName == "X" || spec.KeyName == "A" ||
         spec.KeyName == "Z";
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
  if (!spec.Ctrl && !spec.Shift && !spec.Alt && !IsFunctionKey(spec.VKCode)) {
    return Fail(std::string(messages::kHotkeyNeedsModifier));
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

Result<HotkeySpec> ParseShortcut(std::string_view text) {
  HotkeySpec spec;
  bool has_key = false;
  for (std::string_view raw : SplitPlus(TrimSpace(text))) {
    std::string_view token = TrimSpace(raw);
    std::string upper = ToUpper(token);
    bool repeated = false;
    if (ShortcutModifier(upper, spec, &repeated)) {
      if (repeated) {
        return Fail(std::string(messages::kDuplicateModifier) + std::string(token));
      }
      continue;
    }
    if (has_key) {
      return Fail(std::string(messages::kDuplicateTrigger) + std::string(token));
    }
    // An empty token (as in "Ctrl++K") is an unknown key here.
    if (!shortcutKey(upper, spec)) {
      return Fail(std::string(messages::kUnsupportedShortcutKey) + std::string(token));
    }
    has_key = true;
  }
  if (!has_key) {
    return Fail(std::string(messages::kShortcutNeedsKey));
  }
  if (!ModifiersSufficeForShortcut(spec)) {
    return Fail(std::string(messages::kShortcutNeedsModifier));
  }
  if (IsEditShortcut(spec)) {
    return Fail(std::string(messages::kShortcutIsEditKey));
  }
  return spec;
}

Result<ShortcutTexts> ValidateShortcuts(std::string_view files, std::string_view clipboard,
                                        std::string_view pull) {
  ShortcutTexts out;
  std::array<std::pair<std::string_view, std::string*>, 3> slots{{
      {files, &out.files},
      {clipboard, &out.clipboard},
      {pull, &out.pull},
  }};
  std::vector<std::string> seen;
  for (size_t i = 0; i < slots.size(); ++i) {
    auto [text, dest] = slots[i];
    if (TrimSpace(text).empty()) {
      continue;
    }
    auto spec = ParseShortcut(text);
    if (!spec) {
      return Fail(Error::Wrap(std::string(messages::kShortcutNumber) + std::to_string(i + 1),
                              spec.error()));
    }
    std::string canonical = spec->Canonical();
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) {
      return Fail(std::string(messages::kDuplicateShortcut) + canonical);
    }
    seen.push_back(canonical);
    *dest = std::move(canonical);
  }
  return out;
}

Result<KeyTexts> ValidateKeys(std::string_view files, std::string_view clipboard,
                              std::string_view drag) {
  // Only a text that is there is parsed: an empty one stays empty and passes
  // the kind checks below.
  auto parse = [](std::string_view text) -> Result<std::optional<HotkeySpec>> {
    if (text.empty()) {
      return std::optional<HotkeySpec>();
    }
    auto spec = ParseHotkey(text);
    if (!spec) {
      return Fail(spec.error());
    }
    return std::optional<HotkeySpec>(std::move(*spec));
  };
  auto f = parse(files);
  if (!f) {
    return Fail(f.error());
  }
  auto c = parse(clipboard);
  if (!c) {
    return Fail(c.error());
  }
  auto d = parse(drag);
  if (!d) {
    return Fail(d.error());
  }
  const bool drag_ok = !*d || (*d)->IsDragTrigger();
  const bool keys_ok = (!*f || !(*f)->IsMouse()) && (!*c || !(*c)->IsMouse());
  if (!drag_ok || !keys_ok) {
    return Fail(std::string(messages::kKeysMixKinds));
  }
  KeyTexts out;
  if (*f) out.files = (*f)->Canonical();
  if (*c) out.clipboard = (*c)->Canonical();
  if (*d) out.drag = (*d)->Canonical();
  if (!out.files.empty() && out.files == out.clipboard) {
    return Fail(std::string(messages::kFilesAndClipboardSameKey));
  }
  return out;
}

}  // namespace murvane::config
