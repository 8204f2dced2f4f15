// The answers a device that pulls this PC's clipboard is shown, word for
// word; the requesting device displays them unchanged.
#pragma once

namespace murvane::app::pull_serve_messages {

// Answers that are not failures.
inline constexpr const char* kQueuedP2P = "正在通过 P2P 发送剪贴板";
inline constexpr const char* kQueuedFiles = "已请求传输 {} 个文件";  // the number of files
inline constexpr const char* kEmpty = "电脑剪贴板为空";

// Failures of a request.
inline constexpr const char* kRequestExpired = "手机请求已失效";
inline constexpr const char* kUnconfirmedRequester = "无法确认请求设备";
inline constexpr const char* kBlocked = "设备不可用或当前通道未启用，无法拉取剪贴板";
inline constexpr const char* kChanged = "设备或配对信息已更改，请重新请求";
inline constexpr const char* kReadFailed = "读取电脑剪贴板失败";
inline constexpr const char* kProtected = "剪贴板含受保护的内容";
inline constexpr const char* kFileCount = "请复制 1 至 1000 个普通文件后重试";
inline constexpr const char* kPhoneOffline = "请求手机已离线";
inline constexpr const char* kPullTooLarge =
    "请求设备仅支持拉取 25 MiB 以内的单个文件，请在电脑上主动发送";
inline constexpr const char* kUpgradeRequester = "无法确认请求设备，请升级请求端";
inline constexpr const char* kChannelGone = "已断开服务器，所选通道不可用";

// Failures of the requester's verification on the LAN.
inline constexpr const char* kVerifyFailed = "无法确认请求设备，请检查局域网连接和配对";
inline constexpr const char* kNotConfirmed = "本次拉取未获确认，请重新发起";

}  // namespace murvane::app::pull_serve_messages
