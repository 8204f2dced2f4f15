#include "desktop/repair.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "app/errors.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/text.h"
#include "desktop/device_messages.h"
#include "lan/discovery.h"

namespace murvane::desktop {

namespace {

using protocol::DeviceInfo;

constexpr auto kRepairScanWait = std::chrono::seconds(1);

bool anyRemoved(const config::Config& c) {
  return std::any_of(c.WindowsPeers.begin(), c.WindowsPeers.end(),
                     [](const auto& entry) { return entry.second.Removed; });
}

bool sameFingerprint(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

bool sameIdentity(const config::Config& a, const config::Config& b) {
  return a.GroupGeneration == b.GroupGeneration && a.Token == b.Token && a.DeviceID == b.DeviceID;
}

// Whether the answer d may be taken back under n: a removed, valid id that
// answered once, with a certificate the route's pin (if any) agrees with.
bool repairCandidate(const config::Config& n, const DeviceInfo& d,
                     const std::map<std::string, int>& answers) {
  if (!config::WindowsRemoved(n, d.device_id) || !app::validDesktopID(d.device_id, n) ||
      d.lan_cert_fp.empty() || answers.at(d.device_id) != 1) {
    return false;
  }
  auto route = n.Routes.find(d.device_id);
  return route == n.Routes.end() || route->second.Fingerprint.empty() ||
         sameFingerprint(route->second.Fingerprint, d.lan_cert_fp);
}

OrderedJson candidateRow(const config::Config& n, const DeviceInfo& d) {
  OrderedJson row = OrderedJson::object();
  row["id"] = d.device_id;
  row["name"] =
      d.name.empty() || d.name == d.device_id ? std::string(messages::kDeviceFallbackName) : d.name;
  row["platform"] = d.platform;
  row["peerVersion"] = config::WindowsPeerVersion(n, d.device_id);
  row["fingerprint"] = d.lan_cert_fp;
  return row;
}

// Takes d back in one update, only while nothing it depends on moved since
// the scan: the context, the route's identity under n, and the removed
// entry at the version the page saw.
Status takeBack(const Context& ctx, config::Store& store, const config::Config& n,
                const DeviceInfo& d, const app::command& cmd) {
  bool applied = false;
  auto updated = store.updateIf([&](config::Config& c) {
    if (!ctx.Alive() || !config::SameRoutePeer(c, n, d.device_id)) return false;
    auto entry = c.WindowsPeers.find(d.device_id);
    if (entry == c.WindowsPeers.end() || !entry->second.Removed ||
        entry->second.Version != cmd.PeerVersion) {
      return false;
    }
    config::AddWindowsPeer(c, d.device_id, d.name, d.platform);
    config::Route route;
    if (auto it = c.Routes.find(d.device_id); it != c.Routes.end()) route = it->second;
    route.Name = d.name;
    route.Fingerprint = d.lan_cert_fp;
    config::put(c, d.device_id, route);
    applied = true;
    return true;
  });
  if (!updated) return Fail(updated.error());
  if (!applied) return Fail(app::errSendChanged);
  return Ok();
}

}  // namespace

Status removeDesktopPeer(config::Store& store, const std::vector<DeviceInfo>& visible,
                         const config::Config& snapshot, const app::command& cmd) {
  auto shown = app::desktopPeers(visible, snapshot);
  auto it = std::find_if(shown.begin(), shown.end(),
                         [&](const DeviceInfo& d) { return d.device_id == cmd.ID; });
  if (it == shown.end()) return Fail(app::errSendChanged);
  const DeviceInfo device = *it;
  auto note = snapshot.Aliases.find(cmd.ID);
  const bool hadNote = note != snapshot.Aliases.end() && !note->second.empty();
  return app::updateDesktopPeer(
      store,
      [&](config::Config& c) {
        config::RemoveWindowsPeer(c, cmd.ID);
        auto& entry = c.WindowsPeers[cmd.ID];
        entry.Platform = device.platform;
        if (!hadNote) entry.Name = device.name;
      },
      cmd);
}

std::vector<DeviceInfo> discoverForRepair(const Context& ctx, const config::Config& cfg) {
  return lan::discoverPeers(ctx, cfg.Token, lan::kDiscoveryPort, kRepairScanWait).devices;
}

Result<OrderedJson> repairDesktopPeer(const Context& ctx, config::Store& store,
                                      const repairDiscoveryFn& discover, const app::command& cmd) {
  const config::Config n = store.Network();
  if (n.Token.empty() || cmd.Version < 0 ||
      static_cast<uint64_t>(cmd.Version) != n.GroupGeneration || !anyRemoved(n)) {
    return Fail(app::errSendChanged);
  }
  const auto found = discover ? discover(ctx, n) : discoverForRepair(ctx, n);
  if (!ctx.Alive()) return Fail(app::errSendChanged);
  if (!sameIdentity(store.Network(), n)) return Fail(app::errSendChanged);

  std::map<std::string, int> answers;
  for (const auto& d : found) ++answers[d.device_id];

  const bool listing = cmd.Action == kActionFindRemoved;
  OrderedJson rows = OrderedJson::array();
  for (const auto& d : found) {
    if (!repairCandidate(n, d, answers)) continue;
    if (listing) {
      rows.push_back(candidateRow(n, d));
    } else if (d.device_id == cmd.ID && sameFingerprint(d.lan_cert_fp, cmd.Value)) {
      if (auto st = takeBack(ctx, store, n, d, cmd); !st) return Fail(st.error());
      return OrderedJson();
    }
  }
  if (listing && !rows.empty()) return rows;
  return Fail(messages::kRepairUnverified);
}

}  // namespace murvane::desktop
