// The user-facing texts of the live pull source, word for word what the
// requesting device shows.
#pragma once

namespace murvane::phoneclip::live_messages {

// One refusal for every path that breaks a sharing rule: the whole batch.
inline constexpr const char* kNotShareable = "无法共享私有文件、文件夹或链接，整批未发送";
// The file cannot be opened now, or another program is writing it.
inline constexpr const char* kFileBusy = "文件不可读或正在修改，请稍后重试";

}  // namespace murvane::phoneclip::live_messages
