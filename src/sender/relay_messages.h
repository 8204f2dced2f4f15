// User-facing texts of the relay sends (relay upload, storage grant, direct
// send, presence), in one place.
#pragma once

#include <string_view>

namespace murvane::sender::messages {

// Relay upload.
inline constexpr std::string_view kRelayUnavailable = "公网中转暂时不可用";
inline constexpr std::string_view kRelayChanged = "设备、密钥或公网通道已更改，请重新发送";
inline constexpr std::string_view kRelayBadState = "中转服务器返回了无效的续传状态";
inline constexpr std::string_view kRelayStalled =
    "，等待接收端确认超时";  // "%w，等待接收端确认超时"
inline constexpr std::string_view kRelaySessionGone = "中转会话已失效，请先确认对端是否已接收";
inline constexpr std::string_view kRelayRetrying = "等待网络，正在自动重试 · ";
inline constexpr std::string_view kRelayAwaitingAck = "等待接收端确认";
inline constexpr std::string_view kCannotOpenSource = "无法打开源文件";  // "无法打开源文件: %w"
inline constexpr std::string_view kCannotReadSource = "读取源文件失败";  // "读取源文件失败: %w"

// Storage grant.
inline constexpr std::string_view kStorageTargetOffline = "设备已离线，该项未发送，请重新发送";
inline constexpr std::string_view kOnlineRelayDenied = "未获得在线中转许可，该项未发送";

// Direct send.
inline constexpr std::string_view kPreviousDirectBroke = "前一项直连中断，本项未发送";

// Presence.
inline constexpr std::string_view kPresenceUnknown = "无法核实设备状态";
inline constexpr std::string_view kIdentityConflict = "目标设备身份冲突";
inline constexpr std::string_view kPresenceMissing = "设备状态名单缺少目标";
inline constexpr std::string_view kPresenceUnreachable = "无法连接设备状态服务";
inline constexpr std::string_view kPresenceRefused = "服务器拒绝查询设备状态";

}  // namespace murvane::sender::messages
