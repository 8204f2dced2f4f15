// The texts the desktop window's device edits, removal, re-pair and the
// preference actions answer with, in one place. The changed-list refusal
// ("设备组、服务器或通道已更改，请重新发送") is the send flow's
// app::errSendChanged, shared by identity.
#pragma once

namespace murvane::desktop::messages {

// Device edits.
inline constexpr const char* kDeviceSettingsChanged =
    "设备、服务器或通道设置已变化，请重新打开设备详情";
inline constexpr const char* kNeedServerForChannel =
    "请先在网络与传输中配置服务器，再开启 P2P 或公网中转";
inline constexpr const char* kServerAddressInvalid = "服务器地址无效，请先在网络与传输中修改";
inline constexpr const char* kServerDisconnected = "已完全断开服务器，请先在网络与传输中恢复连接";
inline constexpr const char* kKeepOneChannel = "请至少保留一个有效通道";
inline constexpr const char* kAddressNeedsPort = "请填写 IP 和端口，例如 10.0.0.2:18443";
inline constexpr const char* kCertificateChanged = "设备证书已变化，请重新核实设备";
inline constexpr const char* kChooseVisibleDevice = "请选择可见的其他设备";
// The name a route gets when the device has none of its own.
inline constexpr const char* kDeviceFallbackName = "设备";

// Re-pair.
inline constexpr const char* kRepairUnverified =
    "未核实设备身份，请在同一局域网打开对方的 Murvane 后重试";

// Preferences.
inline constexpr const char* kChooseOtherDevice = "请选择其他设备";
inline constexpr const char* kUnknownPreference = "未知的设置操作";

}  // namespace murvane::desktop::messages
