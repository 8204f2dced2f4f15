// The ways a peer-to-peer session fails, and the one reason the user sees.
//
// Each error below is a single value with its own identity: the session code
// returns it (or wraps or joins it) and other modules recognise it with
// Error::Is at any depth. Its text is the reason shown to the user.
// FailureReason turns any error of a session into that one reason; the first
// match in a fixed order wins, so a punch failure reported as a join of a
// specific error and ErrPunchTimeout shows the specific text.
//
//   Error e = Error::Join(p2p::ErrNoPairablePublic, p2p::ErrPunchTimeout);
//   p2p::FailureReason(e);   // "UDP 打洞超时，双方缺少可配对的公网地址"
//   e.Is(p2p::ErrPunchTimeout);   // true
//   p2p::offerFailure(net_timeout).Is(p2p::ErrSignalTimeout);   // true
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace murvane::p2p {

extern const Error ErrRouteDisabled;      // "对方当前未开启公网直连"
extern const Error ErrTargetOffline;      // "目标设备离线"
extern const Error ErrNoLocalCandidates;  // "未获取到本机 UDP 候选地址"
extern const Error ErrNoPeerCandidates;   // "对端未返回可用的 UDP 候选地址"
extern const Error ErrNoPairablePublic;  // "UDP 打洞超时，双方缺少可配对的公网地址"
extern const Error ErrProbeUnconfirmed;     // "已收到 UDP 探测，等待双向确认超时"
extern const Error ErrPunchTimeout;         // "UDP 打洞超时"
extern const Error ErrSignalTimeout;        // "P2P 信令应答超时"
extern const Error ErrSignalFailed;         // "P2P 信令协商失败"
extern const Error ErrAnswerSendFailed;     // "P2P 信令应答发送失败"
extern const Error ErrSocketUnavailable;    // "P2P UDP 套接字不可用"
extern const Error ErrFileStartAckTimeout;  // "P2P 文件开始确认超时"
extern const Error ErrFirstDataAckTimeout;  // "P2P 首个数据确认超时"
extern const Error ErrPeerCannotReceive;    // "对方未能接收 P2P 文件，未转中转"
extern const Error ErrTransferInterrupted;  // "P2P 直连后传输中断"
extern const Error ErrDeliveryUnconfirmed;  // "P2P file delivery unconfirmed"

// The reason of a session's failure: empty for no error; "P2P 最终回执未确认，
// 请先核对收件" when delivery went unconfirmed; else the text of the first
// error above that err matches (in the order listed, ErrDeliveryUnconfirmed
// aside); else "P2P 直连失败".
[[nodiscard]] std::string FailureReason(const std::optional<Error>& err);
[[nodiscard]] std::string FailureReason(const Error& err);

// The error to report for a failed offer request: a refusal the server
// named (ErrRouteDisabled, ErrTargetOffline, ErrSignalTimeout) or a
// cancellation comes back unchanged; a time-out at any depth (a context
// deadline or a network time-out) is joined with ErrSignalTimeout; anything
// else is joined with ErrSignalFailed.
[[nodiscard]] Error offerFailure(const Error& err);

}  // namespace murvane::p2p
