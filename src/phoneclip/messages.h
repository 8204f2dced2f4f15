// The texts the pull engine and its answer decoding give the user.
#pragma once

#include <string_view>

namespace murvane::phoneclip::msg {

// The pull engine.
inline constexpr std::string_view kNotEligible = "请选择当前组内可用的来源设备";
inline constexpr std::string_view kChanged = "配对、设备或通道已更改，请重新拉取";
inline constexpr std::string_view kLANFailed = "局域网探测未成功，请检查来源设备和通道设置";
inline constexpr std::string_view kUnsupported = "当前版本不支持拉取，请升级来源设备";
inline constexpr std::string_view kBadAddress = "拉取地址无效";
inline constexpr std::string_view kNoAnswer = "未收到拉取响应，请先检查收件和传输记录";
inline constexpr std::string_view kRelayUnsupported = "公网拉取不可用，请检查服务端版本";
inline constexpr std::string_view kBusy = "来源设备或内容暂不可用，请检查后再试";
inline constexpr std::string_view kRefused = "拉取请求被拒绝，请检查配对和通道设置";

// Answer decoding.
inline constexpr std::string_view kBadFormat = "来源设备返回的剪贴板格式无效";
inline constexpr std::string_view kEmpty = "来源设备剪贴板为空，请复制文本或图片后再试";
inline constexpr std::string_view kCannotShare =
    "来源设备无法共享此内容，请确认来源已解锁且 Murvane 在前台，文件无权读取时请使用系统分享";
inline constexpr std::string_view kIncomplete = "未能完整读取来源设备剪贴板";
inline constexpr std::string_view kTooLarge = "来源设备剪贴板超过 25 MiB 实时拉取上限";
inline constexpr std::string_view kBadImage = "来源设备图片无效或尺寸过大";
inline constexpr std::string_view kBadText = "来源设备剪贴板包含配对信息或无效文本";
inline constexpr std::string_view kBadFiles = "来源文件格式无效或传输不完整，未保存";
inline constexpr std::string_view kNotSent = "来源设备本次未发送";

}  // namespace murvane::phoneclip::msg
