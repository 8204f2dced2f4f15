// Key combinations kept as text in config.json, in two grammars:
// - ParseHotkey: the drag trigger of the drop zone, a modifier combination
//   with a mouse button; it also reads keyboard keys and the middle button,
//   so that a keyboard trigger from older versions is recognised. Here
//   "LEFT" and "RIGHT" are mouse buttons.
// - ParseShortcut: the keyboard shortcuts registered with the system (files,
//   clipboard, pull), never a mouse button. Here "LEFT" and "RIGHT" are
//   arrow keys, and combinations that would take over everyday typing or
//   editing keys are refused.
// Both yield a HotkeySpec with the Windows virtual-key code of its key; the
// canonical text is what is stored. The error texts are shown to the user.
//
//   auto spec = config::ParseHotkey("control+shift+lbutton");
//   spec->Canonical();                          // "Ctrl+Shift+MouseLeft"
//   config::ParseShortcut("ctrl+arrowleft")->Canonical();  // "Ctrl+Left"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::config {

inline constexpr std::string_view kMouseLeft = "MouseLeft";
inline constexpr std::string_view kMouseRight = "MouseRight";
inline constexpr std::string_view kMouseMiddle = "MouseMiddle";

struct HotkeySpec {
  bool Ctrl = false;
  bool Shift = false;
  bool Alt = false;
  std::string MouseButton;  // empty, "MouseLeft", "MouseRight" or "MouseMiddle"
  std::string KeyName;      // canonical key name, empty for a mouse trigger
  uint32_t VKCode = 0;      // Windows virtual-key code, 0 for a mouse trigger

  // "Ctrl", "Shift", "Alt" as held, then the mouse button or the key name,
  // joined with "+".
  [[nodiscard]] std::string Canonical() const;
  // The trigger is the left or right mouse button.
  [[nodiscard]] bool IsDragTrigger() const;
  // The trigger is a mouse button.
  [[nodiscard]] bool IsMouse() const { return !MouseButton.empty(); }

  friend bool operator==(const HotkeySpec&, const HotkeySpec&) = default;
};

// Parses a hotkey text; the errors are the user-facing texts of messages.h.
[[nodiscard]] Result<HotkeySpec> ParseHotkey(std::string_view text);
// The canonical text, or "Ctrl+Shift+MouseLeft" when text does not parse.
[[nodiscard]] std::string NormalizeHotkey(std::string_view text);

// Parses a keyboard shortcut; the errors are the user-facing texts of
// messages.h.
[[nodiscard]] Result<HotkeySpec> ParseShortcut(std::string_view text);

// The canonical texts of the three shortcuts; a blank text stays empty.
struct ShortcutTexts {
  std::string files;
  std::string clipboard;
  std::string pull;

  friend bool operator==(const ShortcutTexts&, const ShortcutTexts&) = default;
};
// Parses each non-blank shortcut ("快捷键 <n>: <reason>" names the failing
// one, 1 to 3) and refuses two that are the same combination.
[[nodiscard]] Result<ShortcutTexts> ValidateShortcuts(std::string_view files,
                                                      std::string_view clipboard,
                                                      std::string_view pull);

// The canonical texts of the settings form that edits the files key, the
// clipboard key and the drag trigger together; an empty text stays empty.
struct KeyTexts {
  std::string files;
  std::string clipboard;
  std::string drag;

  friend bool operator==(const KeyTexts&, const KeyTexts&) = default;
};
// Parses each non-empty text with the hotkey grammar. The drag trigger must
// use the left or right mouse button and the two keys no mouse button; the
// files and clipboard keys must differ.
[[nodiscard]] Result<KeyTexts> ValidateKeys(std::string_view files, std::string_view clipboard,
                                            std::string_view drag);

}  // namespace murvane::config
