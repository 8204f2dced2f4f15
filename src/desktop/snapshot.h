// The answer to the desktop page's "snapshot" poll: one object of exactly
// 51 keys with the settings, the device rows, the transfer and delivery
// state, the phone pull's status and the server's state, all read from one
// configuration snapshot so that rows, revisions and settings agree. It
// does no disk or network work of its own (the services it reads take
// their own locks) and carries at most 20 receive records. Reading "page"
// takes the page request, so a request reaches exactly one snapshot.
//
//   OrderedJson snap = desktop::desktopSnapshot(args, lists, cfg, receiveDir);
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/json.h"
#include "desktop/device_lists.h"
#include "desktop/handler_args.h"

namespace murvane::desktop {

inline constexpr size_t kSnapshotReceiveCards = 20;

// The keys of the snapshot, in their order.
inline constexpr std::array<std::string_view, 51> kSnapshotKeys = {
    "otherDevices",
    "removedDevices",
    "confirmTarget",
    "canRepair",
    "listVersion",
    "devices",
    "target",
    "id",
    "name",
    "lanReceived",
    "lanBatches",
    "unsent",
    "sendWait",
    "sendPreparations",
    "displayBatches",
    "sendGroup",
    "sendNotices",
    "taskbarScope",
    "taskbarColor",
    "theme",
    "accent",
    "dropPosition",
    "phoneGroup",
    "phonePull",
    "pullSource",
    "server",
    "serverInvalid",
    "disconnect",
    "online",
    "serverMs",
    "serverUnreachable",
    "dir",
    "configPath",
    "historyWarning",
    "tasks",
    "page",
    "version",
    "filesKey",
    "clipboardKey",
    "pullKey",
    "hotkeysGlobal",
    "dragKey",
    "dragEnabled",
    "lanOnly",
    "autoCopy",
    "atomic",
    "bitmap",
    "lanPort",
    "cacheDays",
    "cacheMB",
    "relayThreads",
};

// The device rows of a roster's visible list: desktopDevices, marked by the
// phone pull (annotate and "pullReason"), each with its display "number".
[[nodiscard]] OrderedJson snapshotRows(const handlerArgs& a, const app::desktopRoster& roster,
                                       const config::Config& cfg);

[[nodiscard]] OrderedJson desktopSnapshot(const handlerArgs& a, const deviceLists& lists,
                                          const config::Config& cfg, const std::string& receiveDir);

}  // namespace murvane::desktop
