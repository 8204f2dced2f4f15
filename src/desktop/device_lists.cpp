#include "desktop/device_lists.h"

#include "app/peers/desktop_peers.h"
#include "config/peer_groups.h"

namespace murvane::desktop {

bool samePairing(const config::Config& cfg, const config::Config& network) {
  return cfg.GroupGeneration == network.GroupGeneration && cfg.Token == network.Token &&
         cfg.DeviceID == network.DeviceID;
}

app::desktopRoster deviceLists::roster(const config::Config& cfg) const {
  std::vector<protocol::DeviceInfo> all = source ? source() : std::vector<protocol::DeviceInfo>{};
  const config::Config network = store != nullptr ? store->Network() : config::Config{};
  if (!samePairing(cfg, network) || book == nullptr) {
    app::desktopRoster empty;
    empty.confirm = true;
    return empty;
  }
  return app::roster(*book, all, cfg);
}

std::vector<protocol::DeviceInfo> deviceLists::devices() const {
  const config::Config network = store != nullptr ? store->Network() : config::Config{};
  if (flowBook && book != nullptr) return roster(network).visible;
  std::vector<protocol::DeviceInfo> out;
  if (!source) return out;
  for (auto& d : source()) {
    if (!app::validDesktopID(d.device_id, network) || network.Hidden(d.device_id) ||
        config::WindowsRemoved(network, d.device_id)) {
      continue;
    }
    if (d.online || d.LANFound || config::WindowsListed(network, d.device_id)) {
      out.push_back(std::move(d));
    }
  }
  return out;
}

app::deviceProvider deviceLists::provider() const {
  return [lists = *this] { return lists.devices(); };
}

}  // namespace murvane::desktop
