#include "desktop/edits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "app/errors.h"
#include "app/peers/target_lists.h"
#include "config/peer_groups.h"
#include "config/route_sync.h"
#include "config/routes.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/device_messages.h"
#include "desktop/preferences.h"

namespace murvane::desktop {

namespace {

using protocol::DeviceInfo;

constexpr auto kLANRouteSyncBudget = std::chrono::seconds(2);

bool validPort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

bool validIPv6(std::string_view text) {
  // A zone ("fe80::1%eth0") names the interface of a link-local address.
  if (auto zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return false;
    text = text.substr(0, zone);
  }
  in6_addr out{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

bool validIPv4(std::string_view text) {
  in_addr out{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &out) == 1;
}

const DeviceInfo* findDevice(const std::vector<DeviceInfo>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const DeviceInfo& d) { return d.device_id == id; });
  return it == list.end() ? nullptr : &*it;
}

int displayNumber(const app::desktopRoster& r, const std::string& id) {
  auto it = r.numbers.find(id);
  return it == r.numbers.end() ? 0 : it->second;
}

// The route as the edit leaves it: the new address, a name while the device
// has no note, and the device's certificate as the first pin.
void storeEditedRoute(config::Config& c, const app::command& cmd, const DeviceInfo& device) {
  config::Route route;
  if (auto it = c.Routes.find(cmd.ID); it != c.Routes.end()) route = it->second;
  route.Address = cmd.Address;
  auto alias = c.Aliases.find(cmd.ID);
  if (alias == c.Aliases.end() || alias->second.empty()) {
    route.Name = device.name.empty() || device.name == cmd.ID
                     ? std::string(messages::kDeviceFallbackName)
                     : device.name;
  }
  if (route.Fingerprint.empty() && !device.lan_cert_fp.empty()) {
    route.Fingerprint = device.lan_cert_fp;
  }
  config::put(c, cmd.ID, route);
}

}  // namespace

Status validateDeviceEdit(const config::Config& cfg, const app::command& cmd,
                          const routeRevisionFn& revision) {
  if (!revision || revision(cmd.ID, cfg) != cmd.Value) {
    return Fail(messages::kDeviceSettingsChanged);
  }
  if (cmd.State == kEditLocal && cmd.Mask == 0) return Ok();
  if (cmd.State == kEditSync && cmd.Mask >= 1 && cmd.Mask <= config::kAllChannels) {
    if ((cmd.Mask & (config::ChannelP2P | config::ChannelRelay)) != 0) {
      if (cfg.ServerURL.empty()) return Fail(messages::kNeedServerForChannel);
      if (!config::ValidServerURL(cfg.ServerURL)) return Fail(messages::kServerAddressInvalid);
      if (cfg.Disconnect) return Fail(messages::kServerDisconnected);
    }
    return Ok();
  }
  return Fail(messages::kKeepOneChannel);
}

bool validDeviceAddress(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    return validIPv6(address.substr(1, close - 1)) && validPort(address.substr(close + 2));
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  return validIPv4(address.substr(0, colon)) && validPort(address.substr(colon + 1));
}

Status editDevice(const deviceActionDeps& deps, const app::command& cmd,
                  const config::Config& snapshot) {
  if (auto st = validateDeviceEdit(snapshot, cmd, deps.routeRevision); !st) return st;
  if (!cmd.Address.empty() && !validDeviceAddress(cmd.Address)) {
    return Fail(messages::kAddressNeedsPort);
  }
  auto shown = deps.roster(snapshot);
  const DeviceInfo* found = findDevice(shown.visible, cmd.ID);
  if (found == nullptr) return Fail(app::errSendChanged);
  const DeviceInfo device = *found;
  if (auto route = snapshot.Routes.find(cmd.ID);
      route != snapshot.Routes.end() && !route->second.Fingerprint.empty() &&
      !device.lan_cert_fp.empty() &&
      ToLower(route->second.Fingerprint) != ToLower(device.lan_cert_fp)) {
    return Fail(messages::kCertificateChanged);
  }

  std::optional<Error> refused;  // the edit no longer fits the settings
  auto st = app::updateDesktopPeerIf(
      *deps.store,
      [&](config::Config& c) {
        if (auto valid = validateDeviceEdit(c, cmd, deps.routeRevision); !valid) {
          refused = valid.error();
          return false;
        }
        if (cmd.State == kEditSync) config::SetRoute(c, cmd.ID, cmd.Mask, cmd.Address);
        storeEditedRoute(c, cmd, device);
        c.Aliases[cmd.ID] = std::string(TrimSpace(cmd.Alias));
        c.Pinned[cmd.ID] = cmd.Flag;
        return true;
      },
      cmd);
  if (refused) return Fail(*refused);
  if (st && cmd.State == kEditSync) {
    if (deps.startTask) {
      deps.startTask(
          [deps, snapshot, cmd, device] { pushRoutesAfterEdit(deps, snapshot, cmd, device); });
    } else {
      LogLine("device edit: no task runner, route push skipped");
    }
  }
  return st;
}

Status setDefaultTarget(const deviceActionDeps& deps, const app::command& cmd,
                        const config::Config& snapshot) {
  if (!cmd.ID.empty() && displayNumber(deps.roster(snapshot), cmd.ID) == 0) {
    return Fail(messages::kChooseVisibleDevice);
  }
  return app::updateDesktopPeer(
      *deps.store, [&](config::Config& c) { c.DefaultTargetID = cmd.ID; }, cmd);
}

Status hideDevice(const deviceActionDeps& deps, const app::command& cmd,
                  const config::Config& snapshot) {
  const bool alreadyHidden = !cmd.ID.empty() && snapshot.Hidden(cmd.ID);
  if (!alreadyHidden && (!cmd.Flag || displayNumber(deps.roster(snapshot), cmd.ID) == 0)) {
    return Fail(app::errSendChanged);
  }
  return setDesktopPreference(*deps.store, cmd);
}

void pushRoutesAfterEdit(const deviceActionDeps& deps, const config::Config& snapshot,
                         const app::command& cmd, const DeviceInfo& device) {
  const config::Config network = deps.store->Network();
  if (network.GroupGeneration != snapshot.GroupGeneration ||
      cmd.PeerVersion != config::WindowsPeerVersion(network, cmd.ID) || network.Hidden(cmd.ID) ||
      config::WindowsRemoved(network, cmd.ID) || cmd.ID == network.DeviceID ||
      network.Token != snapshot.Token) {
    return;
  }
  if (deps.syncLANRoutes) {
    auto [lanCtx, cancel] = WithTimeout(deps.context, kLANRouteSyncBudget);
    (void)deps.syncLANRoutes(lanCtx, app::routePeers({device}, network));
    cancel();
  }
  (void)config::SyncRoutesFor(*deps.store, deps.context, network);
}

}  // namespace murvane::desktop
