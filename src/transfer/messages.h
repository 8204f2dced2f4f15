// User-facing texts of the transfer registry, kept in one place.
//
//   task.Fail(kNoteIncomplete, nullptr);
//   if (task.Note().starts_with(kReconnectNotices[3])) { ... }
#pragma once

#include <array>
#include <string_view>

namespace murvane::transfer {

inline constexpr std::string_view kMsgCancelled = "传输已取消";
inline constexpr std::string_view kMsgTaskChanged = "任务状态已变化，请刷新后再试";
inline constexpr std::string_view kMsgInterrupted = "传输已中断";
inline constexpr std::string_view kNoteIncomplete = "传输未完成，请在发送端重新发送";
inline constexpr std::string_view kMsgSendTaskStale = "发送任务已失效";
inline constexpr std::string_view kMsgLanBatchStale = "局域网批次已失效";
inline constexpr std::string_view kMsgGapNotWaiting = "LAN 批次已不在有效等待状态";

// A note that begins with one of these says the task waits for its
// connection; the taskbar shows such tasks as reconnecting.
inline constexpr std::array<std::string_view, 4> kReconnectNotices = {
    "等待局域网恢复，",
    "等待网络，正在自动重试",
    "等待网络或发送端，正在自动重试",
    "正在重连",
};

}  // namespace murvane::transfer
