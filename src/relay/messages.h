// The relay client's user-facing texts, in one place.
#pragma once

#include <string_view>

namespace murvane::relay {

inline constexpr std::string_view kMsgRelayWaiting = "等待网络或发送端";
inline constexpr std::string_view kMsgRelaySessionInvalid = "中转会话无效，请重新发送";

// Clipboard answers to a phone.
inline constexpr std::string_view kMsgClipboardTooLarge = "剪贴板内容超过 25 MiB 实时拉取上限";
inline constexpr std::string_view kMsgClipboardRevoked = "剪贴板回传授权已失效";
inline constexpr std::string_view kMsgClipboardUnconfirmed = "剪贴板回传未确认";
inline constexpr std::string_view kMsgClipboardIncomplete = "剪贴板回传正文未完整读取";

}  // namespace murvane::relay
