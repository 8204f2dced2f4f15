// The texts the desktop window's preference, connection, shortcut, relay
// storage and drop-position actions answer with, in one place. The page
// shows each one unchanged.
#pragma once

namespace murvane::desktop::prefmsg {

// Values of the settings pages.
inline constexpr const char* kPortRange = "局域网端口范围为 1–65535";
inline constexpr const char* kThreadsRange = "中转线程数范围为 {}–{}";
inline constexpr const char* kLimitsIntegers = "端口、缓存和线程数必须为整数";
inline constexpr const char* kUnknownStorage = "未知的存储设置";
inline constexpr const char* kCacheDaysRange = "缓存与传输记录保留期限为 1–365 天";
inline constexpr const char* kCacheMBRange = "缓存容量范围为 64–102400 MiB";
inline constexpr const char* kUnknownSwitch = "未知的设置项";
inline constexpr const char* kInvalidTheme = "无效的主题";
inline constexpr const char* kInvalidAccent = "无效的强调色";
inline constexpr const char* kInvalidDragGesture = "请选择有效的鼠标拖拽组合";
inline constexpr const char* kNeedDragGesture = "请设置拖拽浮窗快捷键";
inline constexpr const char* kInvalidTaskbar = "无效的任务栏统计范围或颜色";
inline constexpr const char* kInvalidSendNotices = "无效的发送通知设置";

// The two system integrations.
inline constexpr const char* kReadAutostartFailed = "无法读取开机启动状态：";
inline constexpr const char* kReadSendToFailed = "无法读取「发送到」状态：";

// "settings".
inline constexpr const char* kUnknownSettingsPage = "未知的设置页";
inline constexpr const char* kInvalidServerURL =
    "请输入有效的 HTTP 或 HTTPS 地址，可含路径和 1–65535 端口，不能含用户信息、空格、查询或片段";
inline constexpr const char* kNeedDeviceName = "请填写本机名称";
inline constexpr const char* kNeedAbsoluteDir = "请选择完整保存路径";
// The refusal of a request made against a server or group the editor no
// longer shows.
inline constexpr const char* kChangedServer = "服务器或设备组已变化，请重新打开网络与传输";

// Shortcuts.
inline constexpr const char* kInvalidShortcuts = "无效的快捷键设置";
inline constexpr const char* kShortcutsUnavailable = "快捷键服务不可用";
inline constexpr const char* kConfirmGlobal = "请先确认全局快捷键可能冲突或误发送";
inline constexpr const char* kSaveShortcutsFailed = "无法保存快捷键设置，请检查配置文件权限";
inline constexpr const char* kShortcutsChanged = "快捷键设置已变化，请重新打开设置";

// Relay storage and staged items.
inline constexpr const char* kNeedServer = "请先配置并启用服务器";
inline constexpr const char* kInvalidPendingID = "缺少有效的暂存文件编号";
inline constexpr const char* kInvalidRelayMB = "VPS 暂存容量须为至少 50 MB 的有效整数";
inline constexpr const char* kInvalidRelayHours = "VPS 暂存期限须为至少 1 小时的有效整数";
inline constexpr const char* kRelayNotApplied =
    "服务器未完整应用暂存设置，请检查服务器版本并重新读取";

// The drop-position preview.
inline constexpr const char* kDropUnavailable = "投递浮窗不可用";
inline constexpr const char* kDropPositionInvalid = "投递浮窗位置无效，请重新打开位置设置";
inline constexpr const char* kDropSaveFailed = "投递浮窗位置保存失败，请检查配置文件写入权限";

}  // namespace murvane::desktop::prefmsg
