// The device picker's live state: the presence source every row carries
// (relay roster and LAN merged, hidden and removed devices left out, a
// default device the caller found away held offline until its record
// changes), the pick function built once over the dialog, and the refresh
// rules the open dialog runs every 350 ms and before it accepts a choice
// (`syncRows`, `enabled`, `defaultOffline`). A disabled row stays disabled.
//
//   auto pick = dialogs::livePeerPicker(sends, dialogs::showPeerPicker);
//   auto [id, makeDefault] = pick("选择接收设备", rows, true);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/send/picker_labels.h"
#include "app/send/send_flow.h"
#include "config/config.h"

namespace murvane::dialogs {

using showFunc = std::function<std::pair<std::string, bool>(
    const std::string& title, const std::vector<app::pickerRow>& rows, bool allowDefault)>;

// Device id → the record seen when the picker opened; reported offline
// while the device's current record equals it.
using heldOffline = std::map<std::string, app::pickerPresence>;

// The presence function of one picker call over the flow's status, store
// and LAN list; held is owned with it.
[[nodiscard]] app::presenceFunc livePresence(const app::windowsSends& sends,
                                             std::shared_ptr<heldOffline> held);

// The pick function the send flow and the pull use: rows completed from
// their first presence, the default-offline suffix cut from the title,
// then show.
[[nodiscard]] app::pickFunc livePeerPicker(const app::windowsSends& sends, showFunc show);

// The row's device is the configured default (pull source or send target).
[[nodiscard]] bool matchesDefault(const app::pickerRow& row, const config::Config& cfg);

// The open picker's rows with the refresh rules.
struct pickerState {
  app::pickerSnapshot snap;
  // Set once the window exists: the appearance for the header's
  // default-offline warning, and a redraw of the whole window.
  std::function<void(bool offline, const config::Config& cfg)> theme;
  std::function<void()> redraw;

  // The changed rows in order; ok false: the picker must end, choosing
  // nothing (its request was cancelled).
  [[nodiscard]] std::pair<std::vector<size_t>, bool> syncRows();
  // The row can be chosen now; a guard that fails disables it for good.
  [[nodiscard]] bool enabled(size_t index);
  // The first row matching the default is offline, not checking and not
  // disabled.
  [[nodiscard]] bool defaultOffline(const config::Config& cfg) const;
};

}  // namespace murvane::dialogs
