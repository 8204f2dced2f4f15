// The desktop window's device and preference actions as one function that
// the action handler is handed: it answers "device", "default", "hide",
// "removeDevice", "findRemoved", "repairDevice" and the preference actions
// ("toggle", "port", "threads", "appearance", "taskbarSettings",
// "dragSettings", "sendNoticeSettings", "limits"), each against the
// configuration snapshot the handler took for the command.
//
//   desktop::deviceActionDeps deps{.store = &store, .context = root, ...};
//   auto deviceActions = desktop::makeDeviceActions(std::move(deps));
//   auto answer = deviceActions(cmd, store.Get());   // null, a list or an error
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/peers/desktop_peers.h"
#include "app/peers/rosters.h"
#include "config/config.h"
#include "config/store.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::desktop {

// The fingerprint of a device's editable settings (64 hex digits) that the
// page saw in its device row and sends back as Value with an edit.
using routeRevisionFn = std::function<std::string(std::string_view id, const config::Config&)>;
// The devices a LAN scan for a re-pair found, in the form of
// discoverForRepair (repair.h).
using repairDiscoveryFn =
    std::function<std::vector<protocol::DeviceInfo>(const Context&, const config::Config&)>;
// The sender's LAN route exchange with the given devices.
using syncLANRoutesFn = std::function<std::vector<protocol::DeviceInfo>(
    const Context&, const std::vector<protocol::DeviceInfo>&)>;

struct deviceActionDeps {
  // The configuration store every action changes; required.
  config::Store* store = nullptr;
  // The application context: re-pair scans and the route push after a
  // channel edit end with it.
  Context context = Context::Background();
  // The roster of a configuration: the roster source's devices through the
  // peer book for cfg, or an empty roster with confirm set when cfg is not
  // the store's current group; required.
  std::function<app::desktopRoster(const config::Config& cfg)> roster;
  // desktopRouteRevision of the snapshot code; required.
  routeRevisionFn routeRevision;
  // SyncLANRoutes of the sender; empty when there is no sender (the push
  // then only syncs the policies with the server).
  syncLANRoutesFn syncLANRoutes;
  // The LAN scan of a re-pair; empty means discoverForRepair.
  repairDiscoveryFn discover;
  // Starts work on an owned task that outlives the reply and is joined at
  // shutdown; required for the route push after a "sync" edit (without it
  // the push is skipped and logged).
  std::function<void(std::function<void()>)> startTask;
};

// The handler's entry for the actions above; other actions answer null.
using deviceActionsFn =
    std::function<Result<OrderedJson>(const app::command&, const config::Config& snapshot)>;

[[nodiscard]] deviceActionsFn makeDeviceActions(deviceActionDeps deps);

}  // namespace murvane::desktop
