// User-facing texts of the peer-to-peer tunnel, in one place.
#pragma once

#include <string_view>

namespace murvane::p2p::messages {

inline constexpr std::string_view kRouteDisabled = "对方当前未开启公网直连";
inline constexpr std::string_view kTargetOffline = "目标设备离线";
inline constexpr std::string_view kNoLocalCandidates = "未获取到本机 UDP 候选地址";
inline constexpr std::string_view kNoPeerCandidates = "对端未返回可用的 UDP 候选地址";
inline constexpr std::string_view kNoPairablePublic = "UDP 打洞超时，双方缺少可配对的公网地址";
inline constexpr std::string_view kProbeUnconfirmed = "已收到 UDP 探测，等待双向确认超时";
inline constexpr std::string_view kPunchTimeout = "UDP 打洞超时";
inline constexpr std::string_view kSignalTimeout = "P2P 信令应答超时";
inline constexpr std::string_view kSignalFailed = "P2P 信令协商失败";
inline constexpr std::string_view kAnswerSendFailed = "P2P 信令应答发送失败";
inline constexpr std::string_view kSocketUnavailable = "P2P UDP 套接字不可用";
inline constexpr std::string_view kFileStartAckTimeout = "P2P 文件开始确认超时";
inline constexpr std::string_view kFirstDataAckTimeout = "P2P 首个数据确认超时";
inline constexpr std::string_view kPeerCannotReceive = "对方未能接收 P2P 文件，未转中转";
inline constexpr std::string_view kTransferInterrupted = "P2P 直连后传输中断";
inline constexpr std::string_view kDeliveryUnconfirmed = "P2P file delivery unconfirmed";

// The notes each item's task shows while the session is set up.
inline constexpr std::string_view kNoteGather = "正在获取 P2P 候选地址";
inline constexpr std::string_view kNoteOffer = "等待对方响应 P2P 连接";
inline constexpr std::string_view kNotePunch = "正在建立 P2P 直连";

// The reason shown for an unconfirmed delivery, and for any other failure.
inline constexpr std::string_view kReasonUnconfirmed = "P2P 最终回执未确认，请先核对收件";
inline constexpr std::string_view kReasonFailed = "P2P 直连失败";

}  // namespace murvane::p2p::messages
