// The drop zone's tiles: at most four devices taken from the tray's device
// list (`MenuState`), the default first, then by the number the user knows
// them by; kept honest while the zone is open (a device that left or lost
// every channel is disabled for good, one that cannot be reached now is
// offline, a new device group disables everything) and the line a tile
// shows under its name. Pure: the overlay owns the list.
//
//   auto slots = shell::panelSlots(state, cfg);      // cfg: the current Config, or none
//   bool changed = shell::refreshSlots(slots, group, stale, newer);
//   std::string under = slots[0].secondary();        // "已离线", "…cdefgh", ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/tray_app.h"
#include "config/config.h"
#include "platform/ui_types.h"

namespace murvane::shell {

inline constexpr size_t kMaxDropSlots = 4;

struct dropSlot {
  std::string deviceID{};
  uint64_t version = 0;
  int number = 0;
  std::string name{};
  std::string platform{};
  std::string subtitle{};
  bool primary = false;
  bool offline = false;
  bool disabled = false;
  platform::Rect bounds{};

  // The line under the name: the status, the alias's own name, the
  // platform label or the end of the device id.
  [[nodiscard]] std::string secondary() const;
  // "已失效", "已离线", "默认" or "".
  [[nodiscard]] std::string statusWord() const;
  // Every field but the bounds.
  [[nodiscard]] bool sameTile(const dropSlot& o) const;
  friend bool operator==(const dropSlot&, const dropSlot&) = default;
};

// Reachable for dropping: found on the LAN with the LAN allowed, or on the
// relay server with the tunnel or the relay allowed.
[[nodiscard]] bool dropOnline(const app::TargetOption& t);

[[nodiscard]] std::vector<dropSlot> dropSlots(const app::MenuState& state);
// dropSlots plus the subtitles of aliased devices, read from cfg when it is
// of the state's device group.
[[nodiscard]] std::vector<dropSlot> panelSlots(const app::MenuState& state,
                                               const std::optional<config::Config>& cfg);
// Marks the tiles against a newer state; stale turns on (and stays) when
// the group differs from group. True when anything shown changed.
[[nodiscard]] bool refreshSlots(std::vector<dropSlot>& slots, uint64_t group, bool& stale,
                                const app::MenuState& state);
// The same tiles, bounds aside.
[[nodiscard]] bool sameSlots(const std::vector<dropSlot>& a, const std::vector<dropSlot>& b);

// Runs of white space become single blanks; the ends are trimmed.
[[nodiscard]] std::string joinWords(std::string_view text);

}  // namespace murvane::shell
