// Removing a device from this PC's list, and taking a removed device back
// by finding it again on the LAN. Both only change the configuration; the
// device and the server are never told.
//
// A re-pair trusts no server list: a fresh signed LAN scan must find the
// removed device exactly once, with a certificate that matches any pin its
// route keeps; that certificate is then pinned.
//
//   auto st = desktop::removeDesktopPeer(store, roster.visible, snapshot, cmd);
//   auto rows = desktop::repairDesktopPeer(ctx, store, desktop::discoverForRepair, cmd);
#pragma once

#include <string_view>
#include <vector>

#include "app/peers/desktop_peers.h"
#include "config/config.h"
#include "config/store.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "desktop/device_actions.h"
#include "protocol/records.h"

namespace murvane::desktop {

inline constexpr std::string_view kActionFindRemoved = "findRemoved";
inline constexpr std::string_view kActionRepairDevice = "repairDevice";

// "removeDevice": marks the device of cmd.ID removed in one guarded update,
// keeping its platform, and its name unless it carried a note. visible is
// the roster's visible list of snapshot, the command's configuration.
[[nodiscard]] Status removeDesktopPeer(config::Store& store,
                                       const std::vector<protocol::DeviceInfo>& visible,
                                       const config::Config& snapshot, const app::command& cmd);

// One signed discovery scan of cfg's group on the discovery port, waiting
// 1 s, with no extra targets: the devices that answered.
[[nodiscard]] std::vector<protocol::DeviceInfo> discoverForRepair(const Context& ctx,
                                                                  const config::Config& cfg);

// "findRemoved" answers the list of removed devices the scan proved
// (id, name, platform, peerVersion, fingerprint); "repairDevice" adds back
// the one of cmd.ID whose fingerprint is cmd.Value (any letter case) and
// answers null. Every refusal is app::errSendChanged or, when nothing on
// the LAN proved to be the device, the unverified-identity text.
[[nodiscard]] Result<OrderedJson> repairDesktopPeer(const Context& ctx, config::Store& store,
                                                    const repairDiscoveryFn& discover,
                                                    const app::command& cmd);

}  // namespace murvane::desktop
