// The relay client's user-facing texts, in one place.
#pragma once

#include <string_view>

namespace murvane::relay {

// pull.cpp makes sentinels of this text and the next, and relayError puts a full-width colon and a
// detail after them, as in "等待网络或发送端：HTTP 503", so they end without punctuation of their own.
inline constexpr std::string_view kMsgRelayWaiting = "等待网络或发送端";
inline constexpr std::string_view kMsgRelaySessionInvalid = "中转会话无效，请重新发送";

// Relay downloads.
inline constexpr std::string_view kMsgRelayReceiving = "此项正在领取";
inline constexpr std::string_view kMsgRelayMismatch = "中转响应与所选项目不符";
inline constexpr std::string_view kMsgRelayReceiptID = "暂存领取凭据无效";
inline constexpr std::string_view kMsgRelayBodyTooLarge = "中转正文大于所选大小";
inline constexpr std::string_view kMsgRelayUnconfirmed = "中转回执未确认";

// Clipboard answers to a phone.
inline constexpr std::string_view kMsgClipboardTooLarge = "剪贴板内容超过 25 MiB 实时拉取上限";
inline constexpr std::string_view kMsgClipboardRevoked = "剪贴板回传授权已失效";
inline constexpr std::string_view kMsgClipboardUnconfirmed = "剪贴板回传未确认";
inline constexpr std::string_view kMsgClipboardIncomplete = "剪贴板回传正文未完整读取";

}  // namespace murvane::relay
