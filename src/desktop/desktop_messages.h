// The desktop window's user-facing texts, in one place.
#pragma once

namespace murvane::desktop::messages {

inline constexpr const char* kTitle = "Murvane";
inline constexpr const char* kInvalidRequest = "无效的窗口请求";
inline constexpr const char* kTrayGone = "后台已退出";
inline constexpr const char* kUnavailable = "该操作暂不可用";
inline constexpr const char* kSubmitted = "已提交发送";
inline constexpr const char* kPickerTitle = "选择发送文件";
inline constexpr const char* kFolderTitle = "选择接收文件保存位置";
inline constexpr const char* kPickerUnavailable = "文件选择不可用";
// The launcher's message box when the window process failed; the Windows
// build names its own web runtime.
#ifdef _WIN32
inline constexpr const char* kWindowFailed =
    "无法启动桌面窗口，请检查 Microsoft Edge WebView2 运行时。托盘仍可使用。";
#else
inline constexpr const char* kWindowFailed =
    "无法启动桌面窗口，请检查 WebKitGTK 运行库。托盘仍可使用。";
#endif

}  // namespace murvane::desktop::messages
