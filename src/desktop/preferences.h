// The preference actions of the desktop window's settings pages, validated
// in full and then stored with one update of the configuration store.
//
// setDesktopPreference serves "hide", "port", "threads", "limits",
// "toggle", "appearance", "dragSettings", "taskbarSettings" and
// "sendNoticeSettings"; every other action answers "未知的设置操作".
// desktopSettings serves "settings" (connection, device name and receive
// folder), desktopSystemSettings "system" (the two system integrations).
// A refusal changes nothing and answers its message; a failed update
// answers the store's error.
//
//   app::command cmd{.Action = "port", .Mask = 18443};
//   if (auto st = desktop::setDesktopPreference(store, cmd); !st) show(st.error());
//   auto sys = desktop::desktopSystemSettings();   // {"autostart": b, "sendTo": b}
#pragma once

#include <filesystem>

#include "app/peers/desktop_peers.h"
#include "config/store.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/desktop_entries.h"

namespace murvane::desktop {

// The two system integrations: start at log-in and the file manager's
// "send with Murvane" entry.
struct systemEntries {
  platform::DesktopEntry autostart;
  platform::DesktopEntry sendTo;
};
// The entries of the current user and the running executable.
[[nodiscard]] systemEntries currentUserEntries();

// The preference action cmd.Action; the "autostart" and "sendTo" switches
// of "toggle" act on entries (currentUserEntries() in the first form).
[[nodiscard]] Status setDesktopPreference(config::Store& store, const app::command& cmd);
[[nodiscard]] Status setDesktopPreference(config::Store& store, const app::command& cmd,
                                          const systemEntries& entries);

// {"autostart": boolean, "sendTo": boolean}, or the read error wrapped as
// "无法读取开机启动状态：…" / "无法读取「发送到」状态：…".
[[nodiscard]] Result<OrderedJson> desktopSystemSettings();
[[nodiscard]] Result<OrderedJson> desktopSystemSettings(const systemEntries& entries);

// The "settings" action. cmd.State picks the groups: "connection" and
// "network" the server (Value the address, Token the key, Flag the
// disconnect switch for "network"), "directory" the receive folder
// (Address, absolute, cleaned and prepared under stagingRoot with a write
// probe), "rename" the device name (Alias), "local" the folder and the
// name, empty all three. "connection" must carry the editor's binding
// (Version the group generation, Address the stored server address), else
// "服务器或设备组已变化，请重新打开网络与传输" and nothing changes; it
// answers {"address", "version"} of the stored result. Others answer null.
[[nodiscard]] Result<OrderedJson> desktopSettings(config::Store& store, const app::command& cmd,
                                                  const std::filesystem::path& stagingRoot);

}  // namespace murvane::desktop
