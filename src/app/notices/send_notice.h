// What the send flow needs of send notices: the silent ends, the notice key,
// and the device label of notice texts and task rows. (noticeError is a
// member of windowsSends, in send_notice.cpp.)
//
//   if (!app::silentSendEnd(err)) flow.noticeError(err);
//   auto label = app::noticeDevice(peer, cfg);   // alias, route name or "对方设备"
#pragma once

#include <functional>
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

// The tray's own no-online-device message (title); set by start-up once the
// tray exists, nothing before.
void setTrayNoOnline(std::function<void(const std::string& title)> show);

}  // namespace murvane::app
