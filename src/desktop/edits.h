// The device edits of the desktop window's devices page: a device's note,
// LAN address, pin and channel mask ("device"), the default send target
// ("default") and hiding ("hide"). Each checks the page's view against the
// command's configuration snapshot first and then changes the store through
// app::updateDesktopPeer, which repeats the version checks under the
// store's lock. A channel edit that was saved pushes the routes to the
// device and the server afterwards, on a task of its own.
//
//   if (auto st = desktop::validateDeviceEdit(snapshot, cmd, revision); !st) return st;
//   auto st = desktop::editDevice(deps, cmd, snapshot);
#pragma once

#include <string_view>

#include "app/peers/desktop_peers.h"
#include "config/config.h"
#include "core/result.h"
#include "desktop/device_actions.h"
#include "protocol/records.h"

namespace murvane::desktop {

// The edit's State: "local" changes only note, address and pin (Mask 0);
// "sync" also sets the channel mask (1 to 7).
inline constexpr std::string_view kEditLocal = "local";
inline constexpr std::string_view kEditSync = "sync";

// Whether the channel edit cmd may be saved on cfg: the page saw the
// device's current revision (Value), the state and mask go together, and a
// mask with the P2P or relay bit has a usable, connected server.
[[nodiscard]] Status validateDeviceEdit(const config::Config& cfg, const app::command& cmd,
                                        const routeRevisionFn& revision);

// An IP address and a non-zero port: "10.0.0.2:18443" or "[fe80::1]:18443".
[[nodiscard]] bool validDeviceAddress(std::string_view address);

// "device": note, address, pin and, for "sync", the channel mask.
[[nodiscard]] Status editDevice(const deviceActionDeps& deps, const app::command& cmd,
                                const config::Config& snapshot);
// "default": the default send target, or none with an empty ID.
[[nodiscard]] Status setDefaultTarget(const deviceActionDeps& deps, const app::command& cmd,
                                      const config::Config& snapshot);
// "hide": hides a shown device (Flag true) or shows a hidden one again.
[[nodiscard]] Status hideDevice(const deviceActionDeps& deps, const app::command& cmd,
                                const config::Config& snapshot);

// The push after a saved channel edit of device, run on its own task: only
// while the store still holds snapshot's group and the device as the edit
// saw it, the LAN route exchange with the device (2 s at most) and the
// policy sync with the server. Outcomes are not reported.
void pushRoutesAfterEdit(const deviceActionDeps& deps, const config::Config& snapshot,
                         const app::command& cmd, const protocol::DeviceInfo& device);

}  // namespace murvane::desktop
