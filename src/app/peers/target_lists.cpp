/*
 * Merges the relay roster, the LAN peers and the configured routes into one device list keyed by
 * id, and derives the route list and the tray line from such lists. peerList does the merging in
 * that order, so LAN data overlays roster data and a route only fills a gap; rosterPeers wraps it
 * and clears the online flags when the session is down. The functions keep no state and work on
 * copies.
 */
#include "app/peers/target_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/peers/desktop_peers.h"
#include "app/peers/peer_messages.h"
#include "config/peer_groups.h"
#include "sender/api.h"

namespace murvane::app {

namespace {

using protocol::DeviceInfo;

}  // namespace

std::vector<DeviceInfo> peerList(const std::vector<DeviceInfo>& relay,
                                 const std::vector<DeviceInfo>& local, bool all,
                                 const config::Config& cfg) {
  std::map<std::string, DeviceInfo> byID;
  std::set<std::string> duplicated;
  for (const auto& d : relay) {
    // emplace keeps the first entry and reports the clash. Erasing waits until the loop ends,
    // since erasing at once would let a third entry with the same id back in.
    if (!byID.emplace(d.device_id, d).second) duplicated.insert(d.device_id);
  }
  // Two roster entries for one id: neither is trusted.
  for (const auto& id : duplicated) byID.erase(id);

  for (const auto& l : local) {
    DeviceInfo r;
    // Without a usable roster entry r stays default, so a LAN peer whose id was duplicated comes
    // out as not online and LANOnly.
    if (auto it = byID.find(l.device_id); it != byID.end()) r = it->second;
    DeviceInfo d = l;
    // A name that merely repeats the id counts as missing.
    if (d.name.empty() || d.name == d.device_id) d.name = r.name;
    if (d.platform.empty()) d.platform = r.platform;
    d.online = r.online;
    d.PublicKnown = r.PublicKnown;
    d.LANFound = true;
    d.LANOnly = !d.online;
    byID[d.device_id] = std::move(d);
  }

  for (const auto& [id, route] : cfg.Routes) {
    // A route without a name adds nothing here; routePeers handles those that have an address and
    // a fingerprint.
    if (byID.count(id) != 0 || route.Name.empty()) continue;
    DeviceInfo d;
    d.device_id = id;
    d.name = route.Name;
    d.lan_cert_fp = route.Fingerprint;
    byID[id] = std::move(d);
  }

  std::vector<DeviceInfo> out;
  for (auto& [id, d] : byID) {
    if (!validDesktopID(id, cfg) || config::WindowsRemoved(cfg, id)) continue;
    if (!all) {
      if (cfg.Hidden(id)) continue;
      // An offline device not found on the LAN stays only if the user's settings list it.
      if (!d.online && !d.LANFound && !config::WindowsListed(cfg, id)) continue;
      if (auto alias = cfg.Aliases.find(id); alias != cfg.Aliases.end() && !alias->second.empty()) {
        d.name = alias->second;
      }
    }
    out.push_back(std::move(d));
  }
  return sender::RemoteDevices(std::move(out), cfg.DeviceID);
}

std::vector<DeviceInfo> rosterPeers(const std::vector<DeviceInfo>& local, const config::Config& cfg,
                                    const relay::Status& status) {
  // A status taken for another group yields no roster devices, so only LAN peers and named routes
  // remain.
  relay::Status s = status.ForDeviceGroup(cfg);
  auto out = peerList(s.Devices, local, /*all=*/true, cfg);
  if (!s.Connected) {
    for (auto& d : out) {
      d.online = false;
      d.PublicKnown = false;
    }
  }
  return out;
}

std::vector<DeviceInfo> routePeers(const std::vector<DeviceInfo>& devices,
                                   const config::Config& cfg) {
  std::vector<DeviceInfo> out = devices;
  std::set<std::string> present;
  for (const auto& d : devices) present.insert(d.device_id);
  for (const auto& [id, route] : cfg.Routes) {
    // present holds the ids of the input list, so a device already there keeps its own data and is
    // not repeated.
    if (present.count(id) != 0 || route.Address.empty() || route.Fingerprint.empty() ||
        cfg.Hidden(id) || config::WindowsRemoved(cfg, id)) {
      continue;
    }
    DeviceInfo d;
    d.device_id = id;
    d.lan_cert_fp = route.Fingerprint;
    d.lan_addrs = std::vector<std::string>{route.Address};
    out.push_back(std::move(d));
  }
  return out;
}

std::pair<bool, std::string> trayStatus(const std::vector<DeviceInfo>& devices,
                                        const config::Config& cfg, const relay::Status& status) {
  if (cfg.Token.empty()) return {false, std::string(peer_messages::kTrayUnconfigured)};
  int count = 0;
  for (const auto& d : devices) {
    if (d.online || d.LANFound) ++count;
  }
  std::string state;
  if (!cfg.ServerURL.empty()) {
    state = status.Connected ? peer_messages::kTrayPublicConnected
                             : peer_messages::kTrayPublicReconnecting;
    if (cfg.SendLANOnly) state += peer_messages::kTrayDefaultLANOnly;
  } else {
    state = peer_messages::kTrayLANOnly;
  }
  // With a server set and the session down, one device found is enough: count 1 gives true, count
  // 0 gives false.
  bool connected = status.Connected || cfg.ServerURL.empty() || count > 0;
  // The format is checked when it runs, so kTrayStatusFormat must take the state text first and
  // the count second.
  return {connected, fmt::format(fmt::runtime(peer_messages::kTrayStatusFormat), state, count)};
}

}  // namespace murvane::app
