// User-facing texts of the LAN server, kept in one place.
#pragma once

#include <string_view>

namespace murvane::lan {

inline constexpr std::string_view kMsgRouteDisabled = "局域网已关闭或通道待同步";
inline constexpr std::string_view kMsgPushIngestFailed = "接收中断，请检查接收目录或网络";
inline constexpr std::string_view kMsgUploadIngestFailed = "接收失败，请检查接收目录";
inline constexpr std::string_view kMsgClipboardEmpty = "电脑剪贴板为空";
inline constexpr std::string_view kMsgCreateCacheFailed = "无法创建接收缓存";
inline constexpr std::string_view kMsgCreateTempFailed = "无法创建临时文件";
inline constexpr std::string_view kMsgPreallocFailed = "无法预分配文件空间";
inline constexpr std::string_view kMsgChunkConflict = "分片与已接收内容不一致";
inline constexpr std::string_view kMsgWriteFailed = "分片写入失败";
inline constexpr std::string_view kMsgChunkVerifyFailed = "分片校验中断";
inline constexpr std::string_view kMsgCompleteFailed = "接收文件关闭失败";
inline constexpr std::string_view kMsgVerifyFailed = "分片校验未完成";

}  // namespace murvane::lan
