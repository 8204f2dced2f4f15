// What the desktop window's action handler is built with, and the three
// fixed refusals several desktop actions share.
//
// The first fifteen members are the handler's arguments in their fixed
// order; the ones after them are seams: the device and preference actions
// built beside the handler (`deviceActions`), how a task of its own is
// started, and the shell and clock the handler reads. Every pointer may be
// null and every function empty: the action that needs it then answers
// "该操作暂不可用" (or its own absent-service answer) and changes nothing.
//
//   desktop::handlerArgs a;
//   a.store = &store; a.history = &journal; a.rosterSource = rosterNow; ...
//   auto handle = desktop::desktopHandler(std::move(a));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors.h"
#include "app/peers/desktop_peers.h"
#include "app/peers/peer_book.h"
#include "app/pull/phone_pull.h"
#include "app/records/history_journal.h"
#include "app/send/send_flow.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "desktop/device_actions.h"
#include "desktop/home_probe.h"
#include "protocol/records.h"
#include "receiver/cache_manager.h"
#include "sender/sender.h"

namespace murvane::desktop {

// "设备组、服务器或通道已更改，请重新发送": the send flow's own value.
inline const Error& errChangedList = app::errSendChanged;
// "服务器或设备组已变化，请重新打开网络与传输"
extern const Error errChangedServer;
// "正在暂停并退出，未开始新的发送"
extern const Error errExitUnavailable;

// The device and preference actions: "device", "default", "hide",
// "removeDevice", "findRemoved", "repairDevice" and the preference actions
// "toggle", "port", "threads", "appearance", "taskbarSettings",
// "dragSettings", "sendNoticeSettings" and "limits". Called with the
// command and the configuration snapshot the handler took for it; answers
// the action's result (null for none, a list for "findRemoved") or its
// error. For "limits" the handler runs the journal's pruneAfterSave after a
// success. Empty: every one of these answers "该操作暂不可用".
// (deviceActionsFn and its builder makeDeviceActions: device_actions.h)

// The parts of the tray's desktop record that the handler reads.
struct handlerRecord {
  homeProbe* probe = nullptr;
  receiver::CacheManager* cache = nullptr;  // the staging area's cache manager
  app::windowsSends* sends = nullptr;
  // The phone pull owner; the handler never keeps it alive.
  std::weak_ptr<app::desktopPhonePull> phone;
  // The LAN server's receive inbox; empty functions: no inbox.
  app::receiveInbox received;
  // takePage of the launcher's record.
  std::function<OrderedJson()> takePage;
  // App.SetShortcutCapture; empty: "快捷键服务不可用".
  std::function<Status(bool)> shortcutCapture;
  // Where "copyHistoryText" writes.
  app::historyPull clipboard;
};

struct handlerArgs {
  Context ctx = Context::Background();                              // 1
  handlerRecord desktop;                                            // 2
  config::Store* store = nullptr;                                   // 3
  std::filesystem::path appData;                                    // 4
  std::filesystem::path stagingRoot;                                // 5
  app::journal* history = nullptr;                                  // 6
  std::function<std::vector<protocol::DeviceInfo>()> rosterSource;  // 7
  std::function<void()> refresh;                                    // 8
  std::function<Status(const std::string& target, const std::vector<std::string>& files,
                       const config::Config&)>
      sendFiles;                                                                          // 9
  std::function<Status(const std::string& target, const config::Config&)> sendClipboard;  // 10
  std::function<std::string()> pairLink;                                                  // 11
  std::function<void()> exit;                                                             // 12
  std::function<bool()> relayOnline;                                                      // 13
  std::shared_ptr<sender::Sender> sender;                                                 // 14
  std::function<void()> showDropZone;                                                     // 15

  // The seam to the device edits, removal, repair and preferences.
  deviceActionsFn deviceActions;
  // The settings actions that take effect outside the store's preference
  // rows: "system", "settings", "shortcutSettings", "vps", "pending",
  // "revoke" and "dropPreview"; empty: each answers "该操作暂不可用".
  deviceActionsFn settingsActions;
  // Runs a function on a task of its own that outlives the reply and that
  // the tray joins when it shuts down; empty: the actions that need one
  // ("push", "drop", "quit") answer "该操作暂不可用".
  std::function<void(std::function<void()>)> go;
  // openReceiveDir of the core (staging root, folder); empty: unavailable.
  std::function<Status(const std::filesystem::path&, const std::string&)> openReceiveDir;
  // Opens a folder in the desktop's file manager; empty: platform::OpenShell.
  std::function<Status(std::string_view)> openShell;
  Clock* clock = &SystemClock();
};

// The receive directory of a configuration snapshot: its ReceiveDir, or
// "Received" in the application data folder.
[[nodiscard]] std::string receiveDirOf(const config::Config& cfg,
                                       const std::filesystem::path& appData);

}  // namespace murvane::desktop
