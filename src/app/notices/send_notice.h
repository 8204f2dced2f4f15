// What the send flow needs of send notices: the silent ends, the notice key,
// and the device label of notice texts and task rows. (noticeError is a
// member of windowsSends, in send_notice.cpp.)
//
//   if (!app::silentSendEnd(err)) flow.noticeError(err);
//   auto label = app::noticeDevice(peer, cfg);   // alias, route name or "对方设备"
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/result.h"

namespace murvane::app {

// Cancellation, errMerged and errExiting: ends the user asked for or
// already knows about.
[[nodiscard]] bool silentSendEnd(const Error& err);

// 32 lower-case hex digits of 16 secure random bytes.
[[nodiscard]] Result<std::string> randomNoticeKey();

// The label of a device in notices: its alias or route name when usable,
// else "对方设备".
[[nodiscard]] std::string noticeDevice(const std::string& peer, const config::Config& cfg);

}  // namespace murvane::app
