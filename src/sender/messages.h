// User-facing texts of the sender, in one place.
#pragma once

#include <string_view>

namespace murvane::sender::messages {

// Sentinels shared across the subsystem.
inline constexpr std::string_view kLANNoReceipt =
    "未收到有效的传输回执，请先确认对方是否已接收，避免重复发送";
inline constexpr std::string_view kChannelUnavailable = "已断开服务器，所选通道不可用";
inline constexpr std::string_view kLANSecureFailed =
    "局域网安全连接失败，未上传公网。请检查手机是否在前台、两端是否允许互访";
inline constexpr std::string_view kDirectChanged = "设备或直连权限已更改，请重新选择目标";
inline constexpr std::string_view kStorageGrantInvalid =
    "本次公网暂存授权已失效，请检查设备和通道设置后重新选择";
inline constexpr std::string_view kStorageNotAuthorized =
    "服务器未授权公网暂存或不支持此功能，未上传该项内容";
inline constexpr std::string_view kSourceChanged = "源文件已更改，请重新选择文件发送";

// Batch formation.
inline constexpr std::string_view kEmptyText = "文本内容为空";
inline constexpr std::string_view kEmptyImage = "图片内容为空";
inline constexpr std::string_view kNoFiles = "未选择文件";
inline constexpr std::string_view kSelectionChanged = "文件选择已改变";
inline constexpr std::string_view kInvalidSelection = "无效的文件选择";
inline constexpr std::string_view kCannotRead = "无法读取文件";  // "无法读取文件 %s: %w"
inline constexpr std::string_view kSourceReplaced = "源文件已改变，请重新选择";
inline constexpr std::string_view kNotRegular = "请选择普通文件";
inline constexpr std::string_view kSourceUnavailable = "源文件不可用";
inline constexpr std::string_view kNothingToSend = "未找到可发送的文件（空文件夹或路径不存在）";
inline constexpr std::string_view kSelfTarget = "不能发送给本机";
inline constexpr std::string_view kDeviceLabel = "设备";

// Server calls and their friendly texts.
inline constexpr std::string_view kServerNotConfigured = "未配置服务器地址或共享密钥";
inline constexpr std::string_view kUnauthorized = "共享密钥无效，请检查服务器与密钥配置";
inline constexpr std::string_view kReceiverTimeout = "目标设备在线但 20 秒内未接收，传输已超时";
inline constexpr std::string_view kTargetNotFound = "目标设备不存在或尚未注册";
inline constexpr std::string_view kOfflineQuotaFull =
    "服务器离线暂存空间已满，请先让目标设备上线收取";
inline constexpr std::string_view kOfflineTooLarge = "目标设备离线，超过 50MB 的文件不暂存服务器";

// Route choice.
inline constexpr std::string_view kNoToken = "未配置共享密钥";
inline constexpr std::string_view kTargetHidden = "目标已在本机隐藏，请重新选择设备";
inline constexpr std::string_view kCheckingRoute = "正在检查局域网连接和通道设置";
inline constexpr std::string_view kPairingChanged = "设备或配对信息已更改，请重新选择设备";
inline constexpr std::string_view kTargetPrefix = "目标";  // "目标 %s %w"
inline constexpr std::string_view kLANInterrupted = "局域网直连已中断，未转公网，请恢复连接后重试";
inline constexpr std::string_view kChannelChanged = "通道已更改，请重发";
inline constexpr std::string_view kP2PNotEnabled = "当前通道设置未启用 P2P 直连";
inline constexpr std::string_view kPeerOffline = "对方公网离线，无法建立 P2P 直连";
inline constexpr std::string_view kP2PDisabledHere = "本机已停用 P2P 直连";
inline constexpr std::string_view kNoRelaySuffix = "，未转公网中转";  // "%s，未转公网中转"
inline constexpr std::string_view kConnectingRelay = "正在连接公网中转";

// Multipart uploads.
inline constexpr std::string_view kInvalidLANChunks = "无效的局域网分片参数";

// Tracked LAN sends and receipt queries.
inline constexpr std::string_view kLANBatchCancelled = "对方已取消本批传输，不再发送";
inline constexpr std::string_view kLANNoContinuation =
    "未取得原批次的继续凭据，请打开接收端后再核对，勿整批重发";
inline constexpr std::string_view kLANCancelUnclear = "对方取消状态不明，未继续发送";
inline constexpr std::string_view kLANInvalidList = "局域网发送清单无效";
inline constexpr std::string_view kNoReceiptSupport = "对方不支持查询局域网回执，未发送";
inline constexpr std::string_view kCheckLANRecords = "请在首页核对局域网发送记录";

// LAN recovery: chunk retries, the pinned source, gaps and the wait for the
// next item.
inline constexpr std::string_view kLANSessionWait = "等待原局域网分片会话恢复";
inline constexpr std::string_view kSourceBusy = "源文件不可用或正在写入，请稍后重新选择";
inline constexpr std::string_view kReadChunkFailed = "读取源分片失败";  // "读取源分片失败: %w"
inline constexpr std::string_view kChunkReceiptInvalid = "局域网分片回执无效";
inline constexpr std::string_view kChunkRecoveryTimeout = "局域网分片恢复超时，请重新发送";
inline constexpr std::string_view kRetryingChunks = "等待局域网恢复，正在重试未确认的分片";
inline constexpr std::string_view kWaitingNextItem = "等待局域网恢复，下一项尚未发送";

}  // namespace murvane::sender::messages
