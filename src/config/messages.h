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

// Keyboard shortcuts; the prefixes are followed by the token as written.
inline constexpr std::string_view kDuplicateModifier = "重复的修饰键: ";
inline constexpr std::string_view kUnsupportedShortcutKey = "不支持的快捷键按键: ";
inline constexpr std::string_view kShortcutNeedsKey = "请指定快捷键按键";
inline constexpr std::string_view kShortcutNeedsModifier = "快捷键需要 Ctrl 或 Alt 修饰键";
inline constexpr std::string_view kShortcutIsEditKey = "不能占用常用编辑快捷键";
// "快捷键 <n>: <cause>" names which of the three shortcuts failed.
inline constexpr std::string_view kShortcutNumber = "快捷键 ";
inline constexpr std::string_view kDuplicateShortcut = "快捷键不能重复: ";
inline constexpr std::string_view kKeysMixKinds = "请分别设置键盘快捷键和鼠标拖拽组合";
inline constexpr std::string_view kFilesAndClipboardSameKey = "文件与剪贴板不能用同一快捷键";

}  // namespace murvane::config::messages
