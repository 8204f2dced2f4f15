// The device lists the rest of the program reads: the merged list of the
// relay server's roster and the LAN peers with their presence flags
// (peerList, rosterPeers), the devices with a LAN route to keep in sync
// (routePeers), and the tray's status line (trayStatus).
//
//   auto devices = app::rosterPeers(cache.snapshot(), store.Network(), relay.Status());
//   auto [connected, tooltip] = app::trayStatus(devices, store.Network(), relay.Status());
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "protocol/records.h"
#include "relay/status.h"

namespace murvane::app {

// relay is the server's roster, local the LAN peers. An id the roster lists
// twice is not trusted from the roster. all keeps hidden and unlisted
// devices and leaves names unaliased. In display order.
[[nodiscard]] std::vector<protocol::DeviceInfo> peerList(
    const std::vector<protocol::DeviceInfo>& relay, const std::vector<protocol::DeviceInfo>& local,
    bool all, const config::Config& cfg);

// peerList of the status's roster (only when taken for cfg's group) with
// every device kept; nobody is online while the session is not connected.
[[nodiscard]] std::vector<protocol::DeviceInfo> rosterPeers(
    const std::vector<protocol::DeviceInfo>& local, const config::Config& cfg,
    const relay::Status& status);

// devices plus a device for every route with an address and a fingerprint
// that is not among them, not hidden and not removed.
[[nodiscard]] std::vector<protocol::DeviceInfo> routePeers(
    const std::vector<protocol::DeviceInfo>& devices, const config::Config& cfg);

// The tray's connected state and tooltip.
[[nodiscard]] std::pair<bool, std::string> trayStatus(
    const std::vector<protocol::DeviceInfo>& devices, const config::Config& cfg,
    const relay::Status& status);

}  // namespace murvane::app
