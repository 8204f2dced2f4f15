// The fixed texts of launch forwarding and notice activation: what a second
// launch shows the user and what the resident instance logs.
#pragma once

#include <string_view>

namespace murvane::app::forward_messages {

// The launch verbs a second launch hands to the resident instance.
inline constexpr std::string_view kVerbHome = "::murvane-home::";
inline constexpr std::string_view kVerbWebConfig = "::murvane-web-config::";
inline constexpr std::string_view kVerbWebPair = "::murvane-web-pair::";

// The list was written but the resident instance never confirmed it.
inline constexpr std::string_view kNoAckTitle = "Murvane";
inline constexpr std::string_view kNoAck = "未收到托盘确认，请检查正在传输列表。";

// A launch verb found no resident instance within its retries.
inline constexpr std::string_view kOpenPageTitle = "Murvane 未能打开页面";
inline constexpr std::string_view kOpenPageFailed = "无法连接托盘，请稍后重试或重新启动 Murvane。";

// A "--send" list found no resident instance that would take it.
inline constexpr std::string_view kNotSentTitle = "Murvane 未发送";
inline constexpr std::string_view kNotSent = "无法连接托盘，请重新启动新版 Murvane 后重试。";

// The summary of a send record shown when no resident instance answers.
inline constexpr std::string_view kNoticeRecordTitle = "Murvane · 发送记录";
inline constexpr std::string_view kSceneDelivered = "已送达";
inline constexpr std::string_view kSceneStored = "已暂存，等待对方领取";
inline constexpr std::string_view kScenePlain = "发送记录";

// Log lines (technical, lower case).
inline constexpr std::string_view kPipeUnavailable = "instance pipe unavailable: {}";
inline constexpr std::string_view kPipeStopped = "instance pipe stopped: {}";

}  // namespace murvane::app::forward_messages
