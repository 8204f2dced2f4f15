// User-facing texts of the protocol module, in one place so that the labels
// shown for devices and transfers stay consistent across the tray, the
// dialogs and the desktop window.
//
//   std::string label(kTextOffline);
//   label += kTextPresenceSeparator;
//   label += "03-07 09:05";   // "离线 · 03-07 09:05"
#pragma once

#include <string_view>

namespace murvane::protocol {

// Sender name when a push names neither a device name nor an id.
inline constexpr std::string_view kTextUnknownDevice = "未知设备";
// Display name of a device without a name of its own.
inline constexpr std::string_view kTextDevice = "设备";
// Id hint of the empty device id: the target is chosen automatically.
inline constexpr std::string_view kTextAutoSelect = "自动选择";
// Prefix of every id hint.
inline constexpr std::string_view kTextHintEllipsis = "…";

// Presence labels.
inline constexpr std::string_view kTextLanCheckingOnline = "局域网正在确认 · 公网在线";
inline constexpr std::string_view kTextLanChecking = "局域网正在确认";
inline constexpr std::string_view kTextLanFoundOnline = "局域网已发现 · 公网在线";
inline constexpr std::string_view kTextLanFound = "局域网已发现";
inline constexpr std::string_view kTextOnline = "公网在线";
inline constexpr std::string_view kTextOffline = "离线";
// Between "离线" and the last-seen time.
inline constexpr std::string_view kTextPresenceSeparator = " · ";

}  // namespace murvane::protocol
