// Texts of the transfer display and the exit that the send flow's own table
// does not hold.
#pragma once

#include <string_view>

namespace murvane::app::messages {

// The phase of the draft being re-checked before it is sent again.
inline constexpr std::string_view kPhaseCheckingDraft = "正在核对未发送任务";
// The phase of the waiting request whose time ran out.
inline constexpr std::string_view kPhaseSavingUnsent = "正在保存未发送任务";
// A draft card without a display ID of its own shows under this prefix and
// its draft ID.
inline constexpr std::string_view kDraftDisplayPrefix = "draft_";

}  // namespace murvane::app::messages
