// User-facing texts of the application core, in one place.
#pragma once

#include <string_view>

namespace murvane::app::messages {

// The send flow's failure identities (errors.h holds their values).
inline constexpr std::string_view kSendChanged = "设备组、服务器或通道已更改，请重新发送";
// Delivery records show this text too, through the alias errRecordExpired, so its wording has to
// suit both a request and a record.
inline constexpr std::string_view kSendExpired = "原任务已过期、取消或设备设置已变化，请重新选择";
// Says that the whole batch went unsent, so it fits only before the first item leaves;
// kSourceAltered covers a batch already under way.
inline constexpr std::string_view kSourceChanged = "源文件已更改或无法读取，整批未发送，请重新选择";
// Quotes the label of a control on the transfer page; the two have to stay the same or the user
// looks for something that is not there.
inline constexpr std::string_view kPeerUnreachable =
    "暂时联系不上设备，未发送。可在传输页点「继续等待」";
inline constexpr std::string_view kExiting = "正在暂停并退出，未开始新的发送";
inline constexpr std::string_view kExitBusy = "有新的传输任务，请重新选择「暂停并退出」";
inline constexpr std::string_view kNoOnline = "无在线设备";
// Presence could not be learned, which is not the same as kPeerOffline, where the device is known
// to be offline.
inline constexpr std::string_view kPresenceUnknown = "暂时查不到对方状态，本次未发送";
// The ending 本次未发送, shared with several texts below, promises that nothing went out this time. It
// would mislead once an item has left.
inline constexpr std::string_view kServerUnreachable = "无法连接服务器，本次未发送";
inline constexpr std::string_view kPolicySync = "通道权限同步失败，本次未发送";
inline constexpr std::string_view kIdentityConflict = "目标设备身份冲突，本次未发送";
inline constexpr std::string_view kPeerOffline = "设备已离线，本次未发送，请重新发送";
inline constexpr std::string_view kQuotaUnknown = "无法核实服务器暂存额度，本次未发送";
inline constexpr std::string_view kLANFailedOnline = "目标在线，局域网连接失败，本次未发送";
inline constexpr std::string_view kTargetUnreachable = "指定设备不可达，本次未发送";
inline constexpr std::string_view kNoChannel = "没有双方允许的可用通道，本次未发送";
inline constexpr std::string_view kQuotaFull = "服务器暂存额度不足或文件过大，本次未发送";
inline constexpr std::string_view kPromptFailed = "无法打开通道确认窗口，本次未发送";
inline constexpr std::string_view kMerged = "已合并到新的发送选择";
inline constexpr std::string_view kRecoveryUnverified = "原设备暂不可达或无法核对，未安排稍后重发";

// The send flow's further texts.
inline constexpr std::string_view kLANRecovered = "局域网连接已恢复";
inline constexpr std::string_view kNothingToSend = "剪贴板中没有可发送的内容";
// The placeholders are filled in order, so the count goes first: 3 and "a.txt" give "3 个文件 ·
// a.txt".
inline constexpr std::string_view kSummaryFiles = "{} 个文件 · {}";  // count, first name
inline constexpr std::string_view kSummaryImage = "剪贴板截图";
inline constexpr std::string_view kSummaryText = "剪贴板文本";
inline constexpr std::string_view kDetail = "{} 件 · {}";  // count, size
inline constexpr std::string_view kAutoTarget = "自动选择";
inline constexpr std::string_view kDeviceFallback = "设备";
inline constexpr std::string_view kNoticeDeviceFallback = "对方设备";
inline constexpr std::string_view kPhaseProbing = "正在探测局域网";
inline constexpr std::string_view kPhaseStarting = "正在建立传输";
inline constexpr std::string_view kUnsentName = "未发送 · {} 件";  // count
inline constexpr std::string_view kUnsentSourceChanged = "源文件已变化或不可读取，本次未发送";
inline constexpr std::string_view kUnsentDefault = "本次未发送，请检查设备和所选内容";
// Unlike kPeerOffline, this does not claim that nothing was sent; it asks the user to check each
// item, as kReasonQuota does.
inline constexpr std::string_view kReasonTargetOffline = "设备已离线，请核对各项结果";
inline constexpr std::string_view kReasonQuota = "暂存额度不足或文件过大，请核对各项结果";
inline constexpr std::string_view kReasonTimeout = "建立连接超时，请重新发送";
inline constexpr std::string_view kSendFailedTitle = "Murvane 发送失败";
inline constexpr std::string_view kSendFailedDefault = "未发送，请检查设备和所选内容";

// Refusals made fresh each time: nobody tests for them by identity.
inline constexpr std::string_view kCheckingDrafts = "正在核对未发送任务，请稍候";
inline constexpr std::string_view kFinishWaitFirst = "请先完成或取消当前发送等待";

// Sealed records and history: drafts, delivery records, the journal.
inline constexpr std::string_view kExitDraftFailed = "未发送，无法保存本机待发副本，请重新选择";
inline constexpr std::string_view kDraftRemoveFailed = "无法移除本机待发副本";
// Warns against resending the whole batch, because items may have arrived although the record
// could not be updated.
inline constexpr std::string_view kLedgerWrite = "无法更新本机交付记录，已停止发送。请勿整批重发";
inline constexpr std::string_view kCheckHome =
    "请在首页核对局域网收件结果，有效断点可继续，待确认项不会重发";
// Fits a stopped batch with no doubtful items; when some are still unconfirmed, kStoppedPending
// says that they can only be checked.
inline constexpr std::string_view kBatchStopped = "本批已停止发送，已送达项保留";
inline constexpr std::string_view kStoppedPending =
    "本批已停止发送，仍有待确认项，仅可核对收件结果";
// Promises that continuing sends only missing chunks and unsent items, and quotes the button's
// label, which has to match.
inline constexpr std::string_view kBreakpointFound =
    "已找到局域网断点，点「继续传输」只补缺块和未发项";
inline constexpr std::string_view kSourceAltered =
    "源文件已改变或无法读取。请核对原文件与访问权限，已送达项不受影响";
// Ends in a space so that a name can follow directly.
inline constexpr std::string_view kDraftTargetPrefix = "设备 · ";
inline constexpr std::string_view kHistorySave = "本机历史未保存，请检查可用空间和文件权限";
inline constexpr std::string_view kHistoryUnreadable = "历史文件无法读取，原文件已保留";
inline constexpr std::string_view kTextGone = "文字已移除、到期或不可读取，请刷新历史";
// Promises an automatic retry, so it suits only a cleanup that will be tried again.
inline constexpr std::string_view kTextCleanupPending =
    "部分本机文字文件未能清理，请检查文件权限，将自动重试";
inline constexpr std::string_view kClipboardTextName = "剪贴板文本";
inline constexpr std::string_view kReviewUnreadable = "历史文件无法读取，未清除任何记录或任务";
inline constexpr std::string_view kReviewChanged = "记录或任务已变化，请重新点击清除历史";
inline constexpr std::string_view kClearVersionChanged = "记录已更新，请重新确认";
// Reports a half-done clear: the records are gone, but the failed tasks were kept because their
// state changed.
inline constexpr std::string_view kClearFailuresChanged =
    "收发记录已清除，任务状态已变化，未清除失败任务，请重新核对";
inline constexpr std::string_view kClearIncomplete = "清除未全部完成，请核对剩余记录";
// Says first that the settings were saved, so that a failed cleanup is not taken for a lost
// change.
inline constexpr std::string_view kPruneFailed =
    "设置已保存，缓存或历史记录未能全部清理，请检查目录权限和可用空间";

// Tracked LAN batches: the unsupported warning, the cards and the feedback
// of the user's actions on them.
inline constexpr std::string_view kNoRestartCheckTitle = "对方版本不支持重启后核对收件";
inline constexpr std::string_view kNoRestartCheckStatus = "回执不明时请勿重复发送";
inline constexpr std::string_view kLANDirectTitle = "Murvane 局域网直传";
// Carries the warning of kNoRestartCheckTitle and kNoRestartCheckStatus in one sentence; a change
// of meaning belongs in all three.
inline constexpr std::string_view kNoRestartCheckText =
    "对方版本不支持重启后核对收件，请勿在回执不明时重复发送";
inline constexpr std::string_view kHoldInterrupted = "传输中断，等待手动处理";
inline constexpr std::string_view kHoldExitPaused = "已暂停并退出，等待手动继续";
// Opens with a full stop because it continues another text. After kHoldInterrupted it reads
// "传输中断，等待手动处理。请先核对前项…", which is why the hold texts have no stop of their own.
inline constexpr std::string_view kHoldGapSuffix = "。请先核对前项，未确认前不能继续后续文件";
inline constexpr std::string_view kItemTextUnsent = "未发送";
inline constexpr std::string_view kItemTextPending = "待确认";
inline constexpr std::string_view kItemTextCheckOnly = "待确认 · 仅可核对";
inline constexpr std::string_view kItemTextDelivered = "已送达";
inline constexpr std::string_view kItemTextCancelled = "已取消";
inline constexpr std::string_view kFeedbackCancelUnknown =
    "无法确认对方是否已保存取消记录。请在接收设备检查存储空间，再核对结果";
inline constexpr std::string_view kFeedbackUnreachable =
    "暂时无法核对原设备。请在两端打开 Murvane，确认已连接同一局域网后再试";
inline constexpr std::string_view kFeedbackScope =
    "设备身份或通道权限发生变化。请检查配对和局域网设置";
// Tells the user to look at the receiving device first, since resending everything could duplicate
// items that did arrive.
inline constexpr std::string_view kFeedbackNoBreakpoint =
    "仍有待确认项，暂未找到可用断点。请先在接收设备查看文件，勿整批重发";
inline constexpr std::string_view kFeedbackIncomplete =
    "传输未完成。请检查原设备与局域网连接，核对逐项结果后再操作";
inline constexpr std::string_view kFeedbackAllDelivered = "本批已全部确认送达";
inline constexpr std::string_view kFeedbackContinued = "已处理可继续的文件，请查看逐项结果";
// States that no file was resent, so it fits a check alone; kFeedbackContinued is the text once
// files have been processed further.
inline constexpr std::string_view kFeedbackChecked = "已核对收件结果，未重发任何文件";
inline constexpr std::string_view kIssueCertificate =
    "原设备的证书不匹配。请核实设备身份，本次未继续";
inline constexpr std::string_view kIssueNoRecovery =
    "对方未提供原任务需要的恢复能力。请检查版本后再试";
inline constexpr std::string_view kIssueRecheck =
    "无法核实上一项的收件结果。请在接收设备查看记录，不要整批重发";

}  // namespace murvane::app::messages
