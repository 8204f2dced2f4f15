// The tray's and the handlers' own texts, as the user reads them.
#pragma once

namespace murvane::app {

// Balloon titles and texts.
inline constexpr const char* kTitleSettingFailed = "Murvane 设置失败";
inline constexpr const char* kTitleDefaultSwitched = "Murvane 默认目标已切换";
inline constexpr const char* kTextCurrentTarget = "当前发送目标：{}";
inline constexpr const char* kTitleAutoCheckFailed = "Murvane 开机自启检测失败";
inline constexpr const char* kTitleAutoSetFailed = "Murvane 开机自启设置失败";
inline constexpr const char* kTitleAutoOn = "Murvane 开机自启已开启";
inline constexpr const char* kTextAutoOn = "下次登录 Windows 时将自动在托盘后台启动";
inline constexpr const char* kTitleAutoOff = "Murvane 开机自启已关闭";
inline constexpr const char* kTextAutoOff = "已从当前用户启动项移除";
inline constexpr const char* kTitleOpenDirFailed = "Murvane 打开接收文件夹失败";
inline constexpr const char* kTitleClearFailed = "Murvane 清理缓存失败";
inline constexpr const char* kTitleCleared = "Murvane 缓存已清理";
inline constexpr const char* kTextCleared =
    "已清理 {} 个旧会话，释放 {:.2f} MiB。保留运行中及最近一小时的缓存";
inline constexpr const char* kTitlePull = "拉取剪贴板";
inline constexpr const char* kTitlePullFailed = "Murvane 拉取失败";
inline constexpr const char* kTitleLANReady = "Murvane 纯局域网已就绪";
inline constexpr const char* kTextLANReady =
    "无需服务器：右键托盘点击「显示配对二维码」，手机扫码即可直连";

// The default receive folder in the application data folder.
inline constexpr const char* kReceivedDirName = "Received";

// Log lines.
inline constexpr const char* kLogPolicyFailed = "通道策略同步失败，稍后自动重试：{}";
inline constexpr const char* kLogPolicyRecovered = "通道策略同步已恢复";

}  // namespace murvane::app
