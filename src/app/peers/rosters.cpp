/*
 * Builds the device lists shown to the user out of the peer book and the configuration. A roster
 * splits devices into numbered, known but unnumbered, and removed; its add method later moves one
 * of the latter two back through the configuration store. Both roster and selectable hold the
 * book's mutex and synchronise it with the configuration first, so an outdated configuration
 * yields an empty roster or a refusal. The remaining functions turn a device into presence text
 * and JSON.
 */
#include "app/peers/rosters.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "app/errors.h"
#include "app/peers/peer_messages.h"
#include "config/peer_groups.h"

namespace murvane::app {

namespace {

using protocol::DeviceInfo;

// Reads the book's state, so the caller must hold mu. A device without a recorded sighting gives
// 0, which validDesktopSeen rejects.
int64_t SeenOf(const peerBook& book, const std::string& id) {
  auto it = book.order.Seen.find(id);
  return it == book.order.Seen.end() ? 0 : it->second;
}

void SortByID(std::vector<DeviceInfo>& list) {
  std::sort(list.begin(), list.end(),
            [](const DeviceInfo& a, const DeviceInfo& b) { return a.device_id < b.device_id; });
}

}  // namespace

// An empty ID is accepted without looking at the book. Otherwise the ID must pass the
// configuration's checks and be listed there or already have a place in Known. Synchronising may
// change the book here, and that change waits for a later save.
bool selectable(peerBook& book, std::string_view id, const config::Config& cfg) {
  if (id.empty()) return true;
  if (!validDesktopID(id, cfg) || cfg.Hidden(id) || config::WindowsRemoved(cfg, id)) return false;
  std::lock_guard lock(book.mu);
  if (!book.syncConfig(cfg)) return false;
  if (config::WindowsListed(cfg, id)) return true;
  return std::any_of(book.order.Known.begin(), book.order.Known.end(),
                     [&](const peerIdentity& p) { return p.ID == id; });
}

desktopRoster roster(peerBook& book, const std::vector<DeviceInfo>& devices,
                     const config::Config& cfg) {
  std::lock_guard lock(book.mu);
  desktopRoster r;
  // The Locked form is needed because mu is already held and std::mutex must not be locked twice
  // by one thread. Holding it throughout also keeps the rows consistent with Other and Seen read
  // below.
  auto [rows, confirm] = book.listLocked(devices, cfg);
  for (auto& row : rows) {
    DeviceInfo d = static_cast<const DeviceInfo&>(row);
    if (!d.online && !d.LANFound) d.last_seen = SeenOf(book, d.device_id);
    r.numbers[d.device_id] = row.Number;
    r.visible.push_back(std::move(d));
  }
  r.confirm = confirm;
  // After an accepted cfg all three values agree. A mismatch means listLocked refused it, so the
  // caller gets an empty roster that asks for confirmation.
  if (book.generation != cfg.GroupGeneration || book.order.Group != config::WindowsGroupKey(cfg) ||
      book.order.ListVersion != cfg.WindowsListVersion) {
    desktopRoster refused;
    refused.confirm = true;
    return refused;
  }

  std::map<std::string, DeviceInfo> collected;
  // Numbered devices are skipped, so none appears in both lists. A later call for the same ID
  // overwrites the name with a usable one, which is why Other runs after Routes: its name wins
  // over the route's.
  auto candidate = [&](const std::string& id, const std::string& name,
                       const std::string& platform) {
    if (!validDesktopID(id, cfg) || cfg.Hidden(id) || config::WindowsRemoved(cfg, id) ||
        r.numbers.count(id) != 0) {
      return;
    }
    DeviceInfo& d = collected[id];
    d.device_id = id;
    if (!name.empty() && name != id) d.name = name;
    if (!platform.empty()) d.platform = platform;
  };
  for (const auto& [id, route] : cfg.Routes) candidate(id, route.Name, "");
  for (const auto& p : book.order.Other) candidate(p.ID, p.Name, p.Platform);
  for (auto& [id, d] : collected) {
    d.last_seen = SeenOf(book, id);
    r.other.push_back(std::move(d));
  }

  for (const auto& [id, state] : cfg.WindowsPeers) {
    if (!state.Removed || !validDesktopID(id, cfg)) continue;
    DeviceInfo d;
    d.device_id = id;
    d.name = state.Name;
    d.platform = state.Platform;
    r.removed.push_back(std::move(d));
  }
  SortByID(r.other);
  SortByID(r.removed);
  return r;
}

// Looks the ID up in the roster as it was built, so a device missing from that list is refused.
// The name and platform come from the roster entry, not from the command.
Status desktopRoster::add(config::Store& store, const command& cmd) const {
  const auto& list = cmd.Action == kActionRestoreDevice ? removed : other;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const DeviceInfo& d) { return d.device_id == cmd.ID; });
  if (it == list.end()) return Fail(errSendChanged);
  DeviceInfo found = *it;
  return updateDesktopPeer(
      store,
      [&](config::Config& c) {
        config::AddWindowsPeer(c, found.device_id, found.name, found.platform);
      },
      cmd);
}

// The checks run from strongest to weakest: online or still being checked, found on the LAN, then
// the last sighting. An unbelievable time or a failed conversion gives the unknown text. The year
// is shown when it differs from the current one in local time.
std::string desktopPresence(WallTime now, const DeviceInfo& d) {
  if (d.online || d.LANChecking) return d.Presence();
  if (d.LANFound) return std::string(peer_messages::kPresenceLANOnline);
  int64_t nowUnix = UnixSeconds(now);
  if (!validDesktopSeen(d.last_seen, nowUnix)) {
    return std::string(peer_messages::kPresenceSeenUnknown);
  }
  std::time_t seen = static_cast<std::time_t>(d.last_seen);
  std::time_t current = static_cast<std::time_t>(nowUnix);
  std::tm at{};
  std::tm today{};
  if (::localtime_r(&seen, &at) == nullptr || ::localtime_r(&current, &today) == nullptr) {
    return std::string(peer_messages::kPresenceSeenUnknown);
  }
  std::string when =
      at.tm_year == today.tm_year
          ? fmt::format(fmt::runtime(peer_messages::kLastSeenFormat), at.tm_mon + 1, at.tm_mday,
                        at.tm_hour, at.tm_min)
          : fmt::format(fmt::runtime(peer_messages::kLastSeenYearFormat), at.tm_year + 1900,
                        at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min);
  return std::string(peer_messages::kPresenceLastSeen) + when;
}

// A device without an entry in WindowsPeers reports peerVersion 0. The clock is read once per
// device, so now must be callable unless devices is empty.
std::vector<OrderedJson> managementDevices(const std::vector<DeviceInfo>& devices,
                                           const config::Config& cfg,
                                           const std::function<WallTime()>& now) {
  std::vector<OrderedJson> out;
  for (const auto& d : devices) {
    uint64_t peerVersion = 0;
    if (auto it = cfg.WindowsPeers.find(d.device_id); it != cfg.WindowsPeers.end()) {
      peerVersion = it->second.Version;
    }
    OrderedJson o = OrderedJson::object();
    o["id"] = d.device_id;
    o["name"] = d.DisplayName();
    o["platform"] = d.platform;
    o["presence"] = desktopPresence(now(), d);
    o["group"] = cfg.GroupGeneration;
    o["peerVersion"] = peerVersion;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace murvane::app
