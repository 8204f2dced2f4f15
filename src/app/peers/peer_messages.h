// Texts of the device lists, the rosters and the tray's status line.
#pragma once

#include <string_view>

namespace murvane::app::peer_messages {

// The tray's tooltip.
inline constexpr std::string_view kTrayUnconfigured = "Murvane · 未配置";
inline constexpr std::string_view kTrayPublicConnected = "公网已连接";
inline constexpr std::string_view kTrayPublicReconnecting = "公网重连中";
inline constexpr std::string_view kTrayLANOnly = "纯局域网";
inline constexpr std::string_view kTrayDefaultLANOnly = " · 默认仅局域网";
// fmt form: the state word and the number of other devices found.
inline constexpr std::string_view kTrayStatusFormat = "Murvane · {} · 发现 {} 台其他设备";

// The device management page's presence texts.
inline constexpr std::string_view kPresenceLANOnline = "局域网在线";
inline constexpr std::string_view kPresenceSeenUnknown = "离线 · 时间未知";
inline constexpr std::string_view kPresenceLastSeen = "最后在线 ";
// fmt forms of the last-seen moment, without and with its year.
inline constexpr std::string_view kLastSeenFormat = "{} 月 {} 日 {:02}:{:02}";
inline constexpr std::string_view kLastSeenYearFormat = "{} 年 {} 月 {} 日 {:02}:{:02}";

}  // namespace murvane::app::peer_messages
