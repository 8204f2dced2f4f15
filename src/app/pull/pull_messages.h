// The texts of the desktop pull owner, its task and its file publishing.
#pragma once

namespace murvane::app::pull_messages {

// startOwned's refusals.
inline constexpr const char* kPairingChanged = "配对或服务器已更改，请重新选择来源设备";
inline constexpr const char* kSourceUnavailable = "来源设备不可用，请重新探测或检查通道设置";
inline constexpr const char* kNeedLAN = "请先启用局域网直连或确认本次公网获取";
inline constexpr const char* kNoLANAddress = "未发现来源设备的局域网地址，请检查连接和通道设置";
// The pull key shows this when another key run or a pull holds the record, and also when the
// clipboard writer has no sequence function.
inline constexpr const char* kShortcutBusy = "正在拉取剪贴板，请稍候";
inline constexpr const char* kRelayChoiceGone = "在线中转不可用，请重新拉取";
inline constexpr const char* kNoSession = "当前会话不可用";
inline constexpr const char* kBusy = "正在拉取剪贴板，请稍候或取消本次拉取";

// Outcomes.
inline constexpr const char* kCancelled = "已取消拉取";
inline constexpr const char* kSessionChanged = "设备或会话已变化，请重新拉取";
inline constexpr const char* kUnknownKind = "来源设备没有可拉取的内容";
inline constexpr const char* kTimeout = "拉取超时，请检查来源设备和传输记录";
inline constexpr const char* kQueued = "已请求对方回传，请在传输记录中确认收件";
inline constexpr const char* kTextWritten = "已将文本写入本机剪贴板";
inline constexpr const char* kImageWritten = "已将图片写入本机剪贴板";
inline constexpr const char* kWriteFailed = "写入本机剪贴板失败，请重试";

// Prompt texts while the phone asks its user.
inline constexpr const char* kPromptOpen = "请打开手机 Murvane 确认";
// awaitFinal compares the progress text with this one and holds it back for a second, so a quick
// follow-up prompt or result replaces it. Another prompt given the same wording would be delayed
// as well.
inline constexpr const char* kPromptSent = "拉取请求已发出，请查看手机";
inline constexpr const char* kPromptLocked = "请先解锁手机，再确认拉取";
inline constexpr const char* kPromptConfirm = "请在手机弹窗中确认拉取";
inline constexpr const char* kPromptOther = "请在手机上确认拉取";

// Pulled files.
inline constexpr const char* kBadName = "文件名不可用，请在来源设备重命名后再试";
inline constexpr const char* kNotSaved = "拉取文件未完整保存，请检查可用空间和连接";
// Also returned when publish finds no staged files at all.
inline constexpr const char* kFolderChanged = "收件目录或文件已变化，未保存";
inline constexpr const char* kFolderGone = "收件目录不可用或已变化，未保存";
// Saved count first, then the total: two of three gives 2/3. The text is formatted through
// fmt::runtime, so a wrong placeholder shows up only at run time.
inline constexpr const char* kPartlySaved = "仅保存 {}/{} 个文件，未写入剪贴板";
// Ends in a comma because publish appends the clipboard result: kCopied, kCopyFailed or the
// clipboard-changed error text. Two copied files give "已保存 2 个文件，已复制到剪贴板".
inline constexpr const char* kSaved = "已保存 {} 个文件，";
inline constexpr const char* kCopyFailed = "复制失败";
inline constexpr const char* kCopied = "已复制到剪贴板";

// Why a device cannot be a pull source (sourceBlocked, in rule order).
inline constexpr const char* kBlockedAddressConflict = "来源设备证书冲突，请重新核实设备";
inline constexpr const char* kBlockedRouteConflict = "请先解决通道设置冲突";
inline constexpr const char* kBlockedNoPlatform = "平台未知，请重新探测";
inline constexpr const char* kBlockedPhoneChannel = "请启用局域网直连或连接可用的在线中转";
inline constexpr const char* kBlockedDesktopLAN = "电脑来源需启用局域网直连";
inline constexpr const char* kBlockedUnknownPlatform = "拉取能力未知，请重新探测";
inline constexpr const char* kBlockedPinChanged = "来源设备证书已变化，请重新核实设备";
inline constexpr const char* kBlockedUnsupported = "当前版本不支持拉取，请升级来源设备";

// The source choice.
inline constexpr const char* kPickTitle = "选择拉取来源";
inline constexpr const char* kUnnamedDevice = "设备";
inline constexpr const char* kLabelSeparator = " · ";
inline constexpr const char* kPickerUnavailable = "选机暂不可用，请稍后重试";
// The pull key counts devices after skipping this one, hidden ones and removed ones, so this can
// appear while the device list is not empty.
inline constexpr const char* kNoOtherDevices = "未发现其他设备，请配对或重新探测";
inline constexpr const char* kChoiceChanged = "来源设备或通道已变化，请重新选择";
inline constexpr const char* kNoOnline = "无在线设备";
inline constexpr const char* kPresenceUnknown = "无法确认设备状态，本次未拉取";

}  // namespace murvane::app::pull_messages
