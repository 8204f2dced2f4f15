// The desktop window's device management lists: the numbered devices,
// devices seen but not added, and devices the user removed; the add and
// restore actions on them; and whether a named device may be sent to.
//
//   auto r = app::roster(book, devices, store.Network());
//   auto records = app::managementDevices(r.visible, store.Network());
//   auto st = r.add(store, cmd);   // errSendChanged when the list moved on
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/peers/desktop_peers.h"
#include "app/peers/peer_book.h"
#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::app {

struct desktopRoster {
  std::vector<protocol::DeviceInfo> visible;  // in number order
  std::map<std::string, int> numbers;
  std::vector<protocol::DeviceInfo> other;    // by ID
  std::vector<protocol::DeviceInfo> removed;  // by ID
  bool confirm = false;

  // "restoreDevice" looks in removed, any other action in other; the found
  // device is added in one guarded store update (updateDesktopPeer).
  [[nodiscard]] Status add(config::Store& store, const command& cmd) const;
};

// Whether id may be sent to: the empty id (choose for me), else a valid,
// shown, present id that the user listed or the book numbers.
[[nodiscard]] bool selectable(peerBook& book, std::string_view id, const config::Config& cfg);

// The three lists under the book's lock; an empty roster with confirm set
// when cfg is not the configuration the book follows.
[[nodiscard]] desktopRoster roster(peerBook& book, const std::vector<protocol::DeviceInfo>& devices,
                                   const config::Config& cfg);

// The presence text of the management page at now.
[[nodiscard]] std::string desktopPresence(WallTime now, const protocol::DeviceInfo& d);

// One record per device, keys "id", "name", "platform", "presence",
// "group", "peerVersion".
[[nodiscard]] std::vector<OrderedJson> managementDevices(
    const std::vector<protocol::DeviceInfo>& devices, const config::Config& cfg,
    const std::function<WallTime()>& now = [] { return SystemClock().Now(); });

}  // namespace murvane::app
