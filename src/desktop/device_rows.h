// The rows of the desktop window's device list: one object of 22 keys per
// device that desktopPeers shows, and the fingerprint of a device's
// editable settings ("routeRevision") that device edits carry back, so an
// edit made on a view that has changed since is refused.
//
//   auto rows = desktop::desktopDevices(shown, cfg, clock.Now());
//   if (cmd.Value != desktop::desktopRouteRevision(cmd.ID, cfg)) refuse();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "protocol/records.h"

namespace murvane::desktop {

// The LAN discovery time in whole milliseconds (truncated) when the device
// was found on the LAN, no LAN check runs and the time is above zero;
// null otherwise.
[[nodiscard]] OrderedJson lanMilliseconds(const protocol::DeviceInfo& d);

// One row per element of app::desktopPeers(devices, cfg), in that order.
[[nodiscard]] OrderedJson desktopDevices(const std::vector<protocol::DeviceInfo>& devices,
                                         const config::Config& cfg, WallTime now);

// SHA-256, as 64 lower-case hex digits, of the compact JSON array of the
// server address, the disconnect and LAN-only switches, the device's note
// and pin, and its route's address, fingerprint, effective mask, policy
// numbers and conflict. The route's revision, waiting, name, time and
// source take no part.
[[nodiscard]] std::string desktopRouteRevision(std::string_view id, const config::Config& cfg);

}  // namespace murvane::desktop
