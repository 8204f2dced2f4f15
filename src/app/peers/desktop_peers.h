// The desktop window's device functions: which ids it may show, the device
// list it shows (live devices plus those only the settings name), and the
// guarded update behind its device actions.
//
//   if (!app::validDesktopID(id, cfg)) return;
//   auto shown = app::desktopPeers(live, cfg);
//   auto st = app::updateDesktopPeer(store, [&](config::Config& c) { ... }, cmd);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/store.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::app {

// The desktop bridge's action record. Version and PeerVersion are the group
// generation and the device's list version the page showed, so that an
// action on a list that has changed since is refused.
struct command {
  std::string Action;  // "addDevice", "restoreDevice", "default"
  std::string ID;
  uint64_t Version = 0;
  uint64_t PeerVersion = 0;
  // A pull's kind of start ("default", "sole", "chosen", "device", ...),
  // the server URL the window saw, its list version (or an offer's ticket)
  // and whether the user allowed a public fetch this once.
  std::string State{};
  std::string Value{};
  uint64_t ListVersion = 0;
  bool Flag = false;
};

inline constexpr std::string_view kActionAddDevice = "addDevice";
inline constexpr std::string_view kActionRestoreDevice = "restoreDevice";
inline constexpr std::string_view kActionDefault = "default";

// Not empty, not this PC's id, at most 160 bytes, no white space at either
// end and no NUL.
[[nodiscard]] bool validDesktopID(std::string_view id, const config::Config& cfg);

// devices with a valid id that is not removed, first occurrence kept, then
// the devices only the settings name (hidden or listed ones), sorted by id,
// named from their route or their list entry.
[[nodiscard]] std::vector<protocol::DeviceInfo> desktopPeers(
    const std::vector<protocol::DeviceInfo>& devices, const config::Config& cfg);

// Applies change in one store update, only while cmd still describes the
// settings: same group generation, same list version of the device, a
// removed device for "restoreDevice" and a present one otherwise, a valid
// id. Otherwise, or when the update was not saved, errSendChanged.
[[nodiscard]] Status updateDesktopPeer(config::Store& store,
                                       const std::function<void(config::Config&)>& change,
                                       const command& cmd);

}  // namespace murvane::app
