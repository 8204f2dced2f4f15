// Target selection: which device a request without a named device goes to.
//
// `selectSend` (a member of windowsSends, target_selection.cpp) sends to the
// default target when it is reachable, silently to the only device when
// nothing needs confirming, and otherwise asks the user through the device
// picker (`pick` of windowsSends). The picker gets one pickerRow per
// numbered candidate; every row shares one pickerGuard, which the picker
// asks while it is open whether a row may still be chosen.
//
//   auto guard = std::make_shared<app::pickerGuard>(app::pickerGuard{&store, cfg});
//   auto rows = app::pickerRows(candidates, ctx, guard);
//   auto [id, makeDefault] = flow.pick(app::kPickerTitle, rows, true);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/peers/peer_book.h"
#include "config/config.h"
#include "config/store.h"
#include "core/context.h"
#include "protocol/records.h"

namespace murvane::app {

inline constexpr std::string_view kPickerTitle = "选择接收设备";
inline constexpr std::string_view kPickerTitleDefaultOffline = "选择接收设备 · 默认设备已离线";
// The picker's check box that makes the choice the default target.
inline constexpr std::string_view kPickerMakeDefault = "本次选择设置为默认设备";

// Whether a picker row may still be chosen: the configuration's network view
// at the moment the picker was built, against the current one. Read-only.
struct pickerGuard {
  config::Store* store = nullptr;
  config::Config auth;

  [[nodiscard]] bool valid(const config::Config& cfg, const std::string& id) const;
};

// What the picker knows of one device's reachability while it is open.
struct pickerPresence {
  bool online = false;  // relay-connected and listed online, or found on the LAN
  std::string platform;
  std::string pin;  // LAN certificate fingerprint
  int64_t seen = 0;
  bool relay = false;  // the relay roster says online
  bool checking = false;
  friend bool operator==(const pickerPresence&, const pickerPresence&) = default;
};
// The live presence of every device by id; an absent id counts as offline.
using presenceFunc = std::function<std::map<std::string, pickerPresence>()>;

// One row of the device picker. Selection fills the first group; the
// picker fills the rest while it is open.
struct pickerRow {
  std::string ID;                       // the device id the picker returns when chosen
  std::string Label;                    // "name platform · …abcdef"
  std::string Platform;                 // as the device reports it
  std::string pin;                      // the device's LAN certificate fingerprint
  Context ctx = Context::Background();  // the request's context
  int Number = 0;                       // the peer book number
  bool Online = false;                  // online or found on the LAN
  std::shared_ptr<const pickerGuard> guard;

  std::string name;
  std::string hint;
  std::string reason;   // why a disabled row is blocked
  bool source = false;  // chooses a pull source, not a send target
  bool checking = false;
  bool isDefault = false;
  presenceFunc presence;  // empty: presence is not refreshed
  bool disabled = false;  // once set, stays set while the picker is open
};

// The picker: given a title, the rows and whether a default may be chosen,
// the chosen row's ID (empty when the user closed it) and whether the user
// ticked kPickerMakeDefault.
using pickFunc = std::function<std::pair<std::string, bool>(
    const std::string& title, const std::vector<pickerRow>& rows, bool allowDefault)>;

// The rows for the candidates, in their order. A row names its device by
// the short hint of its id, or by the full id when another candidate shares
// that hint.
[[nodiscard]] std::vector<pickerRow> pickerRows(const std::vector<numberedPeer>& candidates,
                                                const Context& ctx,
                                                std::shared_ptr<const pickerGuard> guard);

// A row's label: the display name and platform with white space runs
// collapsed and trimmed, " · ", then idText.
[[nodiscard]] std::string pickerLabel(const protocol::DeviceInfo& d, const std::string& idText);

}  // namespace murvane::app
