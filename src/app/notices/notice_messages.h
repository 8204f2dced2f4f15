// The texts of the send notices, the notice hub and the outbox.
#pragma once

#include <string_view>

namespace murvane::app::notice_text {

// Event titles.
inline constexpr std::string_view kSending = "正在发送";
// The hub tests expect this to be shown under default preferences but not kSending. Their two
// events differ in the title alone, so this wording affects behaviour and not just display.
inline constexpr std::string_view kLANStart = "已通过局域网开始发送";
inline constexpr std::string_view kReconnecting = "传输中断，正在自动重连";
inline constexpr std::string_view kDelivered = "已送达";
inline constexpr std::string_view kStored = "已暂存，等待对方领取";
// Title of the single toast that sums up deliveries found at start-up; a send that is still
// running announces its own end with kDelivered.
inline constexpr std::string_view kCatchUpTitle = "Murvane 已送达";
inline constexpr std::string_view kSendFailed = "发送失败";
// Used as a status, not a title: for an event without a key it is the toast's whole text.
inline constexpr std::string_view kNoReasonText = "未发送，请检查设备和所选内容";

// Failure titles, in the order of their rules.
inline constexpr std::string_view kCancelUnconfirmed = "取消未确认，请核对结果";
inline constexpr std::string_view kLedgerFailed = "传输记录保存失败，请核对结果";
inline constexpr std::string_view kWaitTimedOut = "等待超时，任务已保留";
inline constexpr std::string_view kSourceChanged = "源文件已变化或不可读取";
inline constexpr std::string_view kDraftNotSaved = "未能保存待发任务";
inline constexpr std::string_view kSendStopped = "发送已停止";
inline constexpr std::string_view kReconnectStopped = "自动重连已停止，请手动处理";
inline constexpr std::string_view kResultPending = "发送结果待确认";
inline constexpr std::string_view kNotSent = "未发送";
inline constexpr std::string_view kIncomplete = "发送未完成，请核对结果";

// Content labels.
inline constexpr std::string_view kText = "文本";
// Stands between the device and the count, as in "Bee · 文件 3 项", where the tests spell it out
// literally.
inline constexpr std::string_view kFiles = "文件";
inline constexpr std::string_view kImage = "图片";

// Fallback device label.
inline constexpr std::string_view kOtherDevice = "对方设备";

// Outbox failures.
inline constexpr std::string_view kOutboxStale = "项目已失效或正在领取，请刷新列表";
inline constexpr std::string_view kOutboxStatus = "暂存请求失败";
inline constexpr std::string_view kOutboxUnconfirmed = "撤回结果未确认，请刷新";
inline constexpr std::string_view kOutboxChanged = "连接或列表已更改，请刷新";

}  // namespace murvane::app::notice_text
