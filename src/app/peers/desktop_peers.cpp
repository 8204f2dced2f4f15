/*
 * Decides which devices the desktop window shows and whether an edit sent from it may still be
 * made. The list is built in two passes over one set of seen ids: live devices first, in their
 * given order, then ids found only in the settings. Edits go through the store's conditional
 * update, where the command is compared with the settings as they are at that moment, so the check
 * and the change see the same state.
 */
#include "app/peers/desktop_peers.h"

#include <algorithm>
#include <set>

#include "app/errors.h"
#include "config/peer_groups.h"
#include "core/text.h"

namespace murvane::app {

namespace {

// Counted in bytes: 160 ASCII letters fit, but only 53 characters of three bytes.
constexpr size_t kMaxDesktopIDBytes = 160;

}  // namespace

bool validDesktopID(std::string_view id, const config::Config& cfg) {
  return !id.empty() && id != cfg.DeviceID && id.size() <= kMaxDesktopIDBytes &&
         TrimSpace(id).size() == id.size() && id.find('\0') == std::string_view::npos;
}

std::vector<protocol::DeviceInfo> desktopPeers(const std::vector<protocol::DeviceInfo>& devices,
                                               const config::Config& cfg) {
  std::vector<protocol::DeviceInfo> out;
  std::set<std::string> seen;
  for (const auto& d : devices) {
    // The insert stands last in the chain, so an id refused by the earlier tests is not marked as
    // seen.
    if (!validDesktopID(d.device_id, cfg) || config::WindowsRemoved(cfg, d.device_id) ||
        !seen.insert(d.device_id).second) {
      continue;
    }
    out.push_back(d);
  }

  // Ids only the settings know; a std::set keeps them sorted by id.
  std::set<std::string> named;
  named.insert(cfg.HiddenDeviceIDs.begin(), cfg.HiddenDeviceIDs.end());
  for (const auto& [id, _] : cfg.Routes) named.insert(id);
  for (const auto& [id, _] : cfg.Pinned) named.insert(id);
  for (const auto& [id, _] : cfg.WindowsPeers) named.insert(id);
  for (const auto& [id, _] : cfg.Aliases) named.insert(id);
  // An unset default adds an empty id here; validDesktopID drops it in the loop below.
  named.insert(cfg.DefaultTargetID);
  named.insert(cfg.DefaultPullID);
  for (const auto& id : named) {
    if (!validDesktopID(id, cfg) || config::WindowsRemoved(cfg, id) || seen.count(id) != 0) {
      continue;
    }
    // An alias, pin, route or default alone does not bring a device into the list; it must also be
    // hidden or listed.
    if (!cfg.Hidden(id) && !config::WindowsListed(cfg, id)) {
      continue;
    }
    protocol::DeviceInfo d;
    d.device_id = id;
    auto peer = cfg.WindowsPeers.find(id);
    if (auto route = cfg.Routes.find(id);
        route != cfg.Routes.end() && !route->second.Name.empty()) {
      d.name = route->second.Name;
    } else if (peer != cfg.WindowsPeers.end()) {
      d.name = peer->second.Name;
    }
    if (peer != cfg.WindowsPeers.end()) {
      d.platform = peer->second.Platform;
    }
    seen.insert(id);
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Whether cmd still describes c for the device it names (the checks of the
// guarded update, run under the store's write lock).
bool editStillApplies(const config::Config& c, const command& cmd) {
  // The sign is tested before the cast, because -1 as uint64_t would turn into
  // 18446744073709551615 and be compared as a generation.
  if (cmd.Version < 0 || static_cast<uint64_t>(cmd.Version) != c.GroupGeneration) return false;
  config::PeerState state;
  // Without an entry the default state stays, so an unknown device is matched as version 0 and not
  // removed.
  if (auto it = c.WindowsPeers.find(cmd.ID); it != c.WindowsPeers.end()) state = it->second;
  if (cmd.PeerVersion != state.Version) return false;
  const bool wantRemoved = cmd.Action == kActionRestoreDevice;
  if (state.Removed != wantRemoved) return false;
  if (!cmd.ID.empty() && !validDesktopID(cmd.ID, c)) return false;
  if (cmd.Action == kActionDefault && cmd.State == kStateCheck && cmd.Value != c.DefaultTargetID) {
    return false;
  }
  if (cmd.ID.empty() && cmd.Action != kActionDefault) return false;
  if (c.Hidden(cmd.ID) && cmd.Action != kActionHide && cmd.Action != kActionRemoveDevice) {
    return false;
  }
  return true;
}

}  // namespace

Status updateDesktopPeerIf(config::Store& store, const std::function<bool(config::Config&)>& change,
                           const command& cmd) {
  // Tells apart the two ways the callback answers false: a refused guard leaves this unset and
  // becomes errSendChanged, while a change with nothing to save has set it and ends in Ok.
  bool applied = false;
  auto updated = store.updateIf([&](config::Config& c) {
    if (!editStillApplies(c, cmd)) return false;
    applied = true;
    return change(c);
  });
  if (!updated) return Fail(updated.error());
  if (!applied) return Fail(errSendChanged);
  return Ok();
}

Status updateDesktopPeer(config::Store& store, const std::function<void(config::Config&)>& change,
                         const command& cmd) {
  return updateDesktopPeerIf(
      store,
      [&](config::Config& c) {
        change(c);
        return true;
      },
      cmd);
}

}  // namespace murvane::app
