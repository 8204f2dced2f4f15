// The texts of start-up, the receive folders and the headless tray, word
// for word what the user sees or the log keeps.
#pragma once

namespace murvane::app::startup_messages {

// Receive folders.
inline constexpr const char* kReceiveDirNotWritable = "接收目录不可写，请重新选择";

// Launch roles and the second instance.
inline constexpr const char* kMessageTitle = "Murvane";
inline constexpr const char* kChooseFilesFirst = "请先选择文件";
inline constexpr const char* kNotSentTitle = "Murvane 未发送";
inline constexpr const char* kTrayUnreachable = "无法连接托盘，请重新启动新版 Murvane 后重试。";
inline constexpr const char* kDesktopUnavailable = "desktop window not available";

// The tray.
inline constexpr const char* kFirstTooltip = "Murvane · 启动中";

// Start-up log lines.
inline constexpr const char* kShuttingDown = "Murvane shutting down...";
inline constexpr const char* kLockUnavailable = "single-instance lock unavailable: {}";

}  // namespace murvane::app::startup_messages
