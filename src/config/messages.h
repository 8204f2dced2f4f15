// User-facing texts of the configuration module, in one place.
#pragma once

#include <string_view>

namespace murvane::config::messages {

inline constexpr std::string_view kHotkeyEmpty = "热键不能为空";
// Followed by the quoted token.
inline constexpr std::string_view kDuplicateTrigger = "重复的触发键: ";
inline constexpr std::string_view kUnsupportedHotkeyKey = "不支持的热键按键: ";
inline constexpr std::string_view kHotkeyNeedsTrigger = "请指定鼠标键（左/中/右键）或键盘按键";
inline constexpr std::string_view kHotkeyNeedsModifier =
    "热键至少需要包含 Ctrl、Shift 或 Alt 中的一个修饰键";

}  // namespace murvane::config::messages
