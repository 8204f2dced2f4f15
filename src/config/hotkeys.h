// Hotkey texts: the drag trigger of the drop zone (a modifier combination
// with a mouse button, or a legacy keyboard key) and its canonical form, the
// text that is stored in config.json.
//
//   auto spec = config::ParseHotkey("control+shift+lbutton");
//   spec->Canonical();                          // "Ctrl+Shift+MouseLeft"
//   config::NormalizeHotkey("nonsense");        // "Ctrl+Shift+MouseLeft"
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

}  // namespace murvane::config
