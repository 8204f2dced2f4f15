// The user-facing texts of the clipboard module, kept together so that they
// stay word for word what the rest of the system shows and compares.
#pragma once

namespace murvane::clipboard::messages {

// A conditional write found newer content on the clipboard.
inline constexpr const char* kClipboardChanged = "本机剪贴板已有新内容，未覆盖";

// File approval refusals.
inline constexpr const char* kNoFiles = "剪贴板没有文件";
inline constexpr const char* kInvalidPath = "文件路径无效，整批未发送";
inline constexpr const char* kAccessDenied = "系统拒绝读取所选文件，请检查文件访问权限，整批未发送";
inline constexpr const char* kUnreadable = "有文件不可读，整批未发送";
inline constexpr const char* kNotRegularFile = "暂不支持文件夹或链接，整批未发送";
inline constexpr const char* kFileChanged = "文件已更改，整批未发送";

}  // namespace murvane::clipboard::messages
