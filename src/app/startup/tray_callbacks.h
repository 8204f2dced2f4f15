// The tray's nineteen callbacks and the desktop window's callbacks, built
// over the application's parts: the two send entry points (`sendFiles`,
// `sendClipboard`), the menu's contents, target choice, drops, autostart,
// the receive folder, the cache and quitting.
//
// None of them touches tray state directly: each goes through the tray in
// `appCell`, which posts to its UI thread.
//
//   app::appHandlers handlers(parts);
//   tray->cb = app::trayCallbacks(parts, handlers);
//   auto desk = app::makeDesktopCallbacks(parts, handlers);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/startup/app_handlers.h"
#include "app/startup/tray_app.h"
#include "config/config.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::app {

// The start deadline of a send from the tray or the desktop window.
inline constexpr Duration kSendStartDeadline = std::chrono::seconds(15);

// send of the flow with the root context, target (empty: the flow chooses),
// a deadline 15 s ahead and the paths as files.
[[nodiscard]] Status sendFiles(appParts& parts, const std::string& target,
                               const std::vector<std::string>& paths, const config::Config& cfg);
// Takes the deadline, then reads the clipboard; a read failure goes to
// noticeError and nothing is sent.
[[nodiscard]] Status sendClipboard(appParts& parts, const std::string& target,
                                   const config::Config& cfg);

[[nodiscard]] Callbacks trayCallbacks(appParts& parts, appHandlers& handlers);

// What the desktop window's command handler calls.
struct desktopCallbacks {
  std::function<void()> openHome;
  std::function<std::vector<protocol::DeviceInfo>()> rosterNow;
  std::function<void()> refreshLAN;
  std::function<Status(const std::string&, const std::vector<std::string>&, const config::Config&)>
      sendFiles;
  std::function<Status(const std::string&, const config::Config&)> sendClipboard;
  std::function<void()> quitNow;
  std::function<bool()> relayConnected;
  std::function<void()> showDropZone;
};

[[nodiscard]] desktopCallbacks makeDesktopCallbacks(appParts& parts, appHandlers& handlers);

}  // namespace murvane::app
