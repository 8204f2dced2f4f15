#include "desktop/device_rows.h"

#include <algorithm>

#include "app/peers/desktop_peers.h"
#include "app/peers/rosters.h"
#include "config/routes.h"
#include "core/crypto.h"

namespace murvane::desktop {

namespace {

const config::Route& routeOf(std::string_view id, const config::Config& cfg) {
  static const config::Route kNone;
  auto it = cfg.Routes.find(std::string(id));
  return it == cfg.Routes.end() ? kNone : it->second;
}

template <typename Map>
auto valueOr(const Map& m, std::string_view key, typename Map::mapped_type fallback) {
  auto it = m.find(std::string(key));
  return it == m.end() ? fallback : it->second;
}

OrderedJson deviceRow(const protocol::DeviceInfo& d, const config::Config& cfg, WallTime now) {
  const std::string& id = d.device_id;
  const config::Route& route = routeOf(id, cfg);
  const bool hidden = cfg.Hidden(id);
  const int allowed = config::Allowed(cfg, id);
  uint64_t peerVersion = 0;
  if (auto it = cfg.WindowsPeers.find(id); it != cfg.WindowsPeers.end()) {
    peerVersion = it->second.Version;
  }
  int64_t mask = route.Effective();
  if (mask == 0) mask = allowed;

  OrderedJson row = OrderedJson::object();
  row["publicKnown"] = d.PublicKnown;
  row["lanMs"] = lanMilliseconds(d);
  row["lanChecking"] = d.LANChecking;
  row["group"] = cfg.GroupGeneration;
  row["peerVersion"] = peerVersion;
  row["id"] = id;
  row["name"] = d.DisplayName();
  row["platform"] = d.platform;
  row["alias"] = valueOr(cfg.Aliases, id, std::string());
  row["keep"] = valueOr(cfg.Pinned, id, false);
  row["hidden"] = hidden;
  row["presence"] = app::desktopPresence(now, d);
  row["online"] = d.online;
  row["lan"] = d.LANFound;
  row["available"] = !hidden;
  row["routeRevision"] = desktopRouteRevision(id, cfg);
  row["allowed"] = allowed;
  row["mask"] = mask;
  row["address"] = route.Address;
  row["pending"] = route.Pending();
  row["source"] = route.Source;
  row["conflict"] = route.Conflict;
  return row;
}

}  // namespace

OrderedJson lanMilliseconds(const protocol::DeviceInfo& d) {
  if (!d.LANFound || d.LANChecking || d.LANDiscovery <= Duration::zero()) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d.LANDiscovery).count();
}

OrderedJson desktopDevices(const std::vector<protocol::DeviceInfo>& devices,
                           const config::Config& cfg, WallTime now) {
  OrderedJson rows = OrderedJson::array();
  for (const auto& d : app::desktopPeers(devices, cfg)) rows.push_back(deviceRow(d, cfg, now));
  return rows;
}

std::string desktopRouteRevision(std::string_view id, const config::Config& cfg) {
  const config::Route& route = routeOf(id, cfg);
  OrderedJson fields = OrderedJson::array({
      cfg.ServerURL,
      cfg.Disconnect,
      cfg.SendLANOnly,
      valueOr(cfg.Aliases, id, std::string()),
      valueOr(cfg.Pinned, id, false),
      route.Address,
      route.Fingerprint,
      route.Effective(),
      route.A,
      route.B,
      route.Conflict,
      route.OtherA,
      route.OtherB,
  });
  return Sha256Hex(WriteJson(fields));
}

}  // namespace murvane::desktop
