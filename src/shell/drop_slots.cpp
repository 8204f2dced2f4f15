// Building, marking and describing the drop zone's tiles.
#include "shell/drop_slots.h"

#include <algorithm>

#include "core/text.h"
#include "shell/appearance.h"

namespace murvane::shell {

// A channel counts only when it is both present and allowed. A device found on the LAN with only
// the relay allowed, and not online, is unreachable.
bool dropOnline(const app::TargetOption& t) {
  return (t.LANFound && (t.Allowed & 1) != 0) || (t.Online && (t.Allowed & (2 | 4)) != 0);
}

// The order is the rule: an offline default tile says offline, and a disabled one says so whatever
// else is set.
std::string dropSlot::statusWord() const {
  if (disabled) return "已失效";
  if (offline) return "已离线";
  if (primary) return "默认";
  return "";
}

// Lists its fields by hand, so a new field of dropSlot is ignored until it is added here.
bool dropSlot::sameTile(const dropSlot& o) const {
  return deviceID == o.deviceID && version == o.version && number == o.number && name == o.name &&
         platform == o.platform && subtitle == o.subtitle && primary == o.primary &&
         offline == o.offline && disabled == o.disabled;
}

std::string dropSlot::secondary() const {
  if (disabled) return "已失效";
  if (offline) return "已离线";
  if (!subtitle.empty()) return subtitle;
  // The generic label says nothing about the device, so it falls through to the id.
  if (std::string label = DevicePlatform(platform); label != "设备") return label;
  if (deviceID.empty()) return "自动选择";
  // The last six runes, or all but the first of a shorter id.
  std::vector<size_t> starts;
  // Steps by runes so that the cut never lands inside a character; the minimum width of 1 keeps
  // the loop moving.
  for (size_t at = 0; at < deviceID.size();) {
    starts.push_back(at);
    at += std::max<size_t>(1, DecodeRune(deviceID, at).width);
  }
  const size_t n = starts.size();
  // At least the first rune is left out, so the whole id is never shown: "abcdef" gives from = 1
  // and "…bcdef", and "a" leaves the ellipsis alone.
  const size_t from = std::max<size_t>(n >= 6 ? n - 6 : 0, 1);
  std::string out = "…";
  if (from < n) out += deviceID.substr(starts[from]);
  return out;
}

std::vector<dropSlot> dropSlots(const app::MenuState& state) {
  std::vector<dropSlot> out;
  int count = 0;
  for (const auto& t : state.Targets) {
    // Counts skipped entries too, so a target without a number takes its place in the full list.
    ++count;
    if (TrimSpace(t.DeviceID).empty() || !dropOnline(t)) continue;
    dropSlot s;
    s.deviceID = t.DeviceID;
    s.version = t.PeerVersion;
    s.number = t.Number > 0 ? t.Number : count;
    s.name = t.Name;
    s.platform = t.Platform;
    // Blank ids were skipped above, so an empty DefaultID makes no tile the default.
    s.primary = t.DeviceID == state.DefaultID;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const dropSlot& a, const dropSlot& b) {
    if (a.primary != b.primary) return a.primary;
    return a.number < b.number;
  });
  // Cut only after the sort, or a default far down the list could be lost. Equal numbers keep
  // their list order.
  if (out.size() > kMaxDropSlots) out.resize(kMaxDropSlots);
  return out;
}

std::string joinWords(std::string_view text) {
  std::string out, word;
  // The blank is written in front of a later word, not behind an earlier one, so none is left at
  // the end.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (size_t at = 0; at < text.size();) {
    const DecodedRune r = DecodeRune(text, at);
    const size_t width = std::max<size_t>(1, r.width);
    if (IsSpace(r.rune)) {
      flush();
    } else {
      word.append(text.substr(at, width));
    }
    at += width;
  }
  flush();
  return out;
}

std::vector<dropSlot> panelSlots(const app::MenuState& state,
                                 const std::optional<config::Config>& cfg) {
  std::vector<dropSlot> slots = dropSlots(state);
  if (!cfg || cfg->GroupGeneration != state.GroupGeneration) return slots;
  for (auto& s : slots) {
    auto alias = cfg->Aliases.find(s.deviceID);
    if (alias == cfg->Aliases.end() || alias->second.empty()) continue;
    config::PeerState peer;
    if (auto p = cfg->WindowsPeers.find(s.deviceID); p != cfg->WindowsPeers.end()) peer = p->second;
    // A peer record of another version may describe an earlier state of the device, so its name is
    // not used.
    if (s.version != peer.Version) continue;
    std::string routeName;
    if (auto r = cfg->Routes.find(s.deviceID); r != cfg->Routes.end()) routeName = r->second.Name;
    // The peer's name goes first, then the route's. One that repeats the tile's name or id adds
    // nothing and is passed over.
    for (const std::string& candidate : {peer.Name, routeName}) {
      std::string words = joinWords(candidate);
      if (!words.empty() && words != s.name && words != s.deviceID) {
        s.subtitle = std::move(words);
        break;
      }
    }
  }
  return slots;
}

// Tiles are marked in place, neither removed nor reordered, so an index into the list stays good.
bool refreshSlots(std::vector<dropSlot>& slots, uint64_t group, bool& stale,
                  const app::MenuState& state) {
  bool changed = false;
  if (state.GroupGeneration != group && !stale) {
    stale = true;
    changed = true;
  }
  for (auto& s : slots) {
    // Skipping these is what makes disabling final, even if the device returns.
    if (s.disabled) continue;
    const app::TargetOption* entry = nullptr;
    for (const auto& t : state.Targets) {
      // The version must match too: the same id with a new version counts as gone.
      if (t.DeviceID == s.deviceID && t.PeerVersion == s.version) {
        entry = &t;
        break;
      }
    }
    if (stale || entry == nullptr || entry->Allowed == 0) {
      s.disabled = true;
      changed = true;
      continue;
    }
    const bool offline = !dropOnline(*entry);
    if (offline != s.offline) {
      s.offline = offline;
      changed = true;
    }
  }
  return changed;
}

// Compares by position, so the same tiles in another order are different.
bool sameSlots(const std::vector<dropSlot>& a, const std::vector<dropSlot>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].sameTile(b[i])) return false;
  }
  return true;
}

}  // namespace murvane::shell
