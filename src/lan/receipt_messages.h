// User-facing texts of the receipt book, kept in one place.
#pragma once

#include <string_view>

namespace murvane::lan {

inline constexpr std::string_view kMsgCancelUnconfirmed =
    "无法确认 LAN 批次取消已保存，请检查本地存储后重试";
inline constexpr std::string_view kMsgCancelNotSaved =
    "LAN 批次取消未能持久保存，请检查本地收据存储";
inline constexpr std::string_view kMsgViewSaveFailed =
    "局域网接收记录未能移除，请检查目录权限和可用空间";
inline constexpr std::string_view kMsgViewChanged = "局域网接收记录已变化，请刷新后重试";

}  // namespace murvane::lan
