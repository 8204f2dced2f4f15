// The user-facing texts of the receive store, kept together so that they
// stay word for word what senders, notices and the desktop window show.
#pragma once

namespace murvane::receiver::messages {

// Admission and batch assembly.
inline constexpr const char* kGroupChanged = "接收期间设备组已变更";
inline constexpr const char* kInvalidBatchIndex = "批次序号无效";
inline constexpr const char* kClosed = "接收器已关闭";
inline constexpr const char* kBatchTotalMismatch = "批次总数不一致";
inline constexpr const char* kBatchItemConflict = "批次同一序号的内容不一致";
// Size checks of handed-over files; the number is the expected size.
inline constexpr const char* kFileSizeMismatch = "接收文件大小不符，预期 {} 字节";
inline constexpr const char* kRelayFileSizeMismatch = "中转文件大小不符，预期 {} 字节";
// Publishing: all 10,000 names taken; the name follows.
inline constexpr const char* kTooManySameNames = "同名文件太多: {}";

// The receive folder.
inline constexpr const char* kReceiveDirNotAbsolute = "请选择完整保存路径";
inline constexpr const char* kReceiveDirInStaging = "收件目录不能设为临时目录";

// Delivery notices.
inline constexpr const char* kUnknownSender = "其他设备";
inline constexpr const char* kLabelLAN = "局域网直连";
inline constexpr const char* kLabelP2P = "P2P 国内直连";
inline constexpr const char* kLabelOffline = "离线暂存";
inline constexpr const char* kLabelRelay = "公网加速中转";

inline constexpr const char* kTitleWriteFailed = "Murvane 剪贴板写入失败";
inline constexpr const char* kBodyWriteFailed = "收到来自 {} 的内容（{}），但写入剪贴板失败：{}";
inline constexpr const char* kTitleSavedPartial = "Murvane 已保存部分文件";
inline constexpr const char* kBodySaved = "来自 {} 的 {} 项已保存（{}），未写入剪贴板";
inline constexpr const char* kTitleReceived = "Murvane 已收到内容";
inline constexpr const char* kBodyCheckRecords = "未写入剪贴板，请核对本机记录";
inline constexpr const char* kTitleSaved = "Murvane 已保存收件";
inline constexpr const char* kTitleText = "Murvane 已写入文本";
inline constexpr const char* kBodyTextPreview = "收到来自 {} 的文本（{}）：{}";
inline constexpr const char* kBodyText = "收到来自 {} 的文本（{}），已写入剪贴板";
inline constexpr const char* kTitleImage = "Murvane 已写入图片";
inline constexpr const char* kBodyImageBitmap =
    "收到来自 {} 的 1 张图片（{}），已写入位图可直接 Ctrl+V";
inline constexpr const char* kTitleImageFile = "Murvane 已写入图片文件";
inline constexpr const char* kBodyImageFile = "收到来自 {} 的 1 张图片（{}），已按文件写入剪贴板";
inline constexpr const char* kTitleClipboard = "Murvane 已写入剪贴板";
inline constexpr const char* kBodyClipboard = "收到来自 {} 的 {} {}（{}）{}，已写入剪贴板";
inline constexpr const char* kNounImages = "张图片";
inline constexpr const char* kNounVideos = "个视频";
inline constexpr const char* kNounFiles = "个文件";
inline constexpr const char* kSuffixPartial = "（部分超时代收）";

}  // namespace murvane::receiver::messages
