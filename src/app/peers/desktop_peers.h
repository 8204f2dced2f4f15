// The desktop window's device functions: which ids it may show, the device
// list it shows (live devices plus those only the settings name), and the
// guarded update behind its device actions.
//
//   if (!app::validDesktopID(id, cfg)) return;
//   auto shown = app::desktopPeers(live, cfg);
//   auto st = app::updateDesktopPeer(store, [&](config::Config& c) { ... }, cmd);
#pragma once

#include <array>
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

// One request of the desktop window, as it travels on the window's
// channel (desktop/channel.h writes and reads it). Version and PeerVersion
// are the group generation and the device's list version the page showed,
// so that an action on a list that has changed since is refused. Fields an
// action does not use stay at their zero values.
struct command {
  int64_t Seq = 0;  // the child's call number; 0 on a message without reply
  std::string Action;
  std::string ID;
  std::string Address;
  std::string State;
  std::string Value;
  std::string Alias;
  std::string Token;
  int64_t Mask = 0;
  int64_t Version = 0;  // group generation, ticket; the window handle in nativeWindow
  uint64_t PeerVersion = 0;
  uint64_t ListVersion = 0;
  bool Flag = false;
  bool Whole = false;
  std::vector<std::string> IDs;
  std::vector<std::string> Files;
  std::array<int64_t, 4> Rect{};  // x, y, width, height in physical pixels

  bool operator==(const command&) const = default;
};

inline constexpr std::string_view kActionAddDevice = "addDevice";
inline constexpr std::string_view kActionRestoreDevice = "restoreDevice";
inline constexpr std::string_view kActionDefault = "default";
inline constexpr std::string_view kActionHide = "hide";
inline constexpr std::string_view kActionRemoveDevice = "removeDevice";
// The State of a "default" edit that also compares Value with the default
// target the page last saw.
inline constexpr std::string_view kStateCheck = "check";

// Not empty, not this PC's id, at most 160 bytes, no white space at either
// end and no NUL.
[[nodiscard]] bool validDesktopID(std::string_view id, const config::Config& cfg);

// devices with a valid id that is not removed, first occurrence kept, then
// the devices only the settings name (hidden or listed ones), sorted by id,
// named from their route or their list entry.
[[nodiscard]] std::vector<protocol::DeviceInfo> desktopPeers(
    const std::vector<protocol::DeviceInfo>& devices, const config::Config& cfg);

// Applies change in one store update, only while cmd still describes the
// settings being changed: Version (signed) is at least 0 and the group
// generation, PeerVersion the device's list version (0 without an entry);
// the device is removed for "restoreDevice" and present for every other
// action; a non-empty ID is valid; "default" with State "check" still sees
// Value as the default target; only "default" may name no device (clearing
// the target); a hidden device is changed only by "hide" and
// "removeDevice". A refused edit changes nothing and answers
// errSendChanged; a failed save answers the store's error.
[[nodiscard]] Status updateDesktopPeer(config::Store& store,
                                       const std::function<void(config::Config&)>& change,
                                       const command& cmd);
// The same guard with a change that may find nothing to do: when it returns
// false the edit still counts as applied, but nothing is saved.
[[nodiscard]] Status updateDesktopPeerIf(config::Store& store,
                                         const std::function<bool(config::Config&)>& change,
                                         const command& cmd);

}  // namespace murvane::app
