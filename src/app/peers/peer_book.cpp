/*
 * Turns device sightings and configuration changes into a numbered list that survives restarts by
 * being written to a JSON file. Opening loads the file, or starts a fresh order, and brings it in
 * line with the configuration. From then on listing and change notices first run syncConfig, which
 * refuses an older configuration, switches groups and drops removed devices. Listing then merges
 * live devices into the stored order and saves. The changes share one dirty flag, which save
 * clears after a successful write, so a failed write is tried again by the next save.
 */
#include "app/peers/peer_book.h"

#include <algorithm>
#include <set>

#include "app/errors.h"
#include "app/peers/desktop_peers.h"
#include "config/peer_groups.h"
#include "core/files.h"

namespace murvane::app {

namespace {

using protocol::DeviceInfo;

// A book far larger than any real list is not read.
constexpr size_t kMaxPeerBookBytes = 16 << 20;

OrderedJson IdentitiesJson(const std::vector<peerIdentity>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& p : list) {
    OrderedJson o = OrderedJson::object();
    o["ID"] = p.ID;
    o["Name"] = p.Name;
    o["Platform"] = p.Platform;
    a.push_back(std::move(o));
  }
  return a;
}

// Group, Known and Confirm are written even when empty or false; the other keys appear when they
// hold something. An empty Known becomes null rather than an empty array.
OrderedJson FieldsJson(const peerOrderFields& o) {
  OrderedJson j = OrderedJson::object();
  j["Group"] = o.Group;
  j["Known"] = o.Known.empty() ? OrderedJson(nullptr) : IdentitiesJson(o.Known);
  j["Confirm"] = o.Confirm;
  if (o.ListVersion != 0) j["ListVersion"] = o.ListVersion;
  if (o.Filtered) j["Filtered"] = true;
  if (!o.Other.empty()) j["Other"] = IdentitiesJson(o.Other);
  if (!o.Seen.empty()) {
    OrderedJson seen = OrderedJson::object();
    for (const auto& [id, t] : o.Seen) seen[id] = t;
    j["Seen"] = std::move(seen);
  }
  return j;
}

// Drops the devices cfg removed since the book's list version.
void DropRemoved(peerOrderFields& o, const config::Config& cfg, bool& dirty) {
  std::set<std::string> gone;
  for (const auto& [id, state] : cfg.WindowsPeers) {
    if (state.Removed || state.LastRemoval > o.ListVersion) gone.insert(id);
  }
  if (gone.empty()) return;
  auto dropped = [&](const peerIdentity& p) { return gone.count(p.ID) != 0; };
  // Erasing never adds entries, so comparing the summed sizes is enough to tell whether anything
  // changed.
  size_t before = o.Known.size() + o.Other.size() + o.Seen.size();
  std::erase_if(o.Known, dropped);
  std::erase_if(o.Other, dropped);
  std::erase_if(o.Seen, [&](const auto& kv) { return gone.count(kv.first) != 0; });
  if (o.Known.size() + o.Other.size() + o.Seen.size() != before) dirty = true;
}

}  // namespace

Status DecodeJson(const OrderedJson& v, std::string_view where, peerIdentity& out) {
  if (auto st = RequireObject(v, where); !st) return st;
  if (v.is_null()) return Ok();
  if (auto st = ReadField(v, "ID", out.ID, where); !st) return st;
  if (auto st = ReadField(v, "Name", out.Name, where); !st) return st;
  return ReadField(v, "Platform", out.Platform, where);
}

// The first field of the wrong type ends decoding with its error, and fields read before it stay
// set in out. A null leaves out as it was.
Status DecodeJson(const OrderedJson& v, std::string_view where, peerOrderFields& out) {
  if (auto st = RequireObject(v, where); !st) return st;
  if (v.is_null()) return Ok();
  if (auto st = ReadField(v, "Group", out.Group, where); !st) return st;
  if (auto st = ReadField(v, "Known", out.Known, where); !st) return st;
  if (auto st = ReadField(v, "Confirm", out.Confirm, where); !st) return st;
  if (auto st = ReadField(v, "ListVersion", out.ListVersion, where); !st) return st;
  if (auto st = ReadField(v, "Filtered", out.Filtered, where); !st) return st;
  if (auto st = ReadField(v, "Other", out.Other, where); !st) return st;
  return ReadField(v, "Seen", out.Seen, where);
}

bool validDesktopSeen(int64_t t, int64_t now) {
  return t >= kFirstValidSeen && t <= now + kSeenFutureSlack;
}

// FieldsJson sees just the shared fields, so Groups is added here, as the last key. The entries of
// Groups have no groups themselves, which keeps the nesting one level deep.
std::string encodePeerOrder(const peerOrder& o) {
  OrderedJson j = FieldsJson(o);
  if (!o.Groups.empty()) {
    OrderedJson groups = OrderedJson::object();
    for (const auto& [key, g] : o.Groups) groups[key] = FieldsJson(g);
    j["Groups"] = std::move(groups);
  }
  return WriteJson(j);
}

Result<peerOrder> decodePeerOrder(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  // DecodeJson lets a null through with default values, so the top level is checked for being an
  // object first.
  if (!parsed->is_object()) return Fail(JsonTypeError(*parsed, "peer book", "object"));
  peerOrder o;
  if (auto st = DecodeJson(*parsed, "peer book", static_cast<peerOrderFields&>(o)); !st) {
    return Fail(st.error());
  }
  // An order set aside keeps no groups of its own: those are dropped.
  if (auto st = ReadField(*parsed, "Groups", o.Groups, "peer book"); !st) {
    return Fail(st.error());
  }
  return o;
}

std::unique_ptr<peerBook> openPeerBook(const std::filesystem::path& path, const config::Config& cfg,
                                       std::function<WallTime()> now) {
  auto book = std::make_unique<peerBook>();
  book->path = path;
  book->generation = cfg.GroupGeneration;
  if (now) book->now = std::move(now);

  // Nobody else has the book yet; the lock is taken because lowerListVersion and syncConfig expect
  // mu held.
  std::lock_guard lock(book->mu);
  bool missing = false;
  std::optional<peerOrder> loaded;
  // Unreadable, oversized, malformed and groupless files all leave loaded empty and start a fresh
  // order. A missing file is told apart because it must not ask for confirmation.
  if (auto text = ReadFile(path, kMaxPeerBookBytes); !text) {
    missing = text.error().Is(ErrNotExist);
  } else if (auto decoded = decodePeerOrder(*text); decoded && !decoded->Group.empty()) {
    loaded = std::move(*decoded);
  }
  if (!loaded) {
    peerOrder fresh;
    fresh.Group = config::WindowsGroupKey(cfg);
    fresh.Filtered = true;
    // Only an unusable file asks the user to confirm: a missing one is a
    // first start.
    fresh.Confirm = !missing;
    book->order = std::move(fresh);
  } else {
    book->order = std::move(*loaded);
    // Numbers from an order without the Filtered mark are not kept. Its devices move to Other, so
    // their names survive, and each gets a new number once listLocked finds it eligible.
    if (!book->order.Filtered) {
      auto& o = book->order;
      o.Other.insert(o.Other.end(), o.Known.begin(), o.Known.end());
      std::sort(o.Other.begin(), o.Other.end(),
                [](const peerIdentity& a, const peerIdentity& b) { return a.ID < b.ID; });
      o.Known.clear();
      o.Filtered = true;
      book->dirty = true;
    }
  }
  // Must come before syncConfig, which would refuse cfg outright if the file's version were
  // higher, for example 9 in the file against 1 in cfg. Changes made while opening stay in memory
  // until the next save.
  book->lowerListVersion(cfg);
  (void)book->syncConfig(cfg);
  return book;
}

void peerBook::lowerListVersion(const config::Config& cfg) {
  if (order.ListVersion <= cfg.WindowsListVersion) return;
  DropRemoved(order, cfg, dirty);
  order.ListVersion = cfg.WindowsListVersion;
  dirty = true;
}

// An empty path reports success and leaves dirty set. When the write fails dirty also stays set,
// so the change is not lost.
Status peerBook::save() {
  if (!dirty || path.empty()) return Ok();
  if (auto st = WriteFileAtomic(path, encodePeerOrder(order), 0600); !st) return st;
  dirty = false;
  return Ok();
}

// Runs in a fixed order: refuse an older cfg, switch group, drop removed devices, then clear
// Confirm. A refusal changes nothing in the book. Changes are marked dirty but not written; the
// caller decides when to save.
bool peerBook::syncConfig(const config::Config& cfg) {
  if (cfg.GroupGeneration < generation || cfg.WindowsListVersion < order.ListVersion) {
    return false;
  }
  std::string key = config::WindowsGroupKey(cfg);
  if (key != order.Group || generation != cfg.GroupGeneration) {
    if (order.Group.empty()) {
      order.Group = key;
      order.Filtered = true;
    } else if (key != order.Group) {
      // Taken out before order is overwritten below. The current order is then filed under its own
      // key as plain fields, so no nested groups go with it.
      auto groups = std::move(order.Groups);
      groups[order.Group] = static_cast<const peerOrderFields&>(order);
      peerOrderFields next;
      if (auto it = groups.find(key); it != groups.end()) next = it->second;
      // A key that was not found leaves next with an empty Group, so this one test covers a group
      // never seen, an entry filed under the wrong key and one without the Filtered mark. In each
      // case the group starts with no numbers.
      if (next.Group != key || !next.Filtered) next = peerOrderFields{};
      groups.erase(key);
      order = peerOrder{};
      static_cast<peerOrderFields&>(order) = std::move(next);
      order.Group = key;
      order.Filtered = true;
      order.Groups = std::move(groups);
      // The restored group may have been set aside at a higher list version than cfg has now.
      lowerListVersion(cfg);
    }
    dirty = true;
    generation = cfg.GroupGeneration;
  }
  if (cfg.WindowsListVersion != order.ListVersion) {
    DropRemoved(order, cfg, dirty);
    order.ListVersion = cfg.WindowsListVersion;
    dirty = true;
  }
  // A default target in the configuration counts as the user's choice, so nothing is left to
  // confirm.
  if (!cfg.DefaultTargetID.empty() && order.Confirm) {
    order.Confirm = false;
    dirty = true;
  }
  return true;
}

void peerBook::changed(const config::Config& cfg) {
  std::lock_guard lock(mu);
  if (syncConfig(cfg)) (void)save();
}

// Does not synchronise: the generation, group key and list version must already match, so cfg has
// to be one the book has followed through list or changed. A failed save returns its error
// although Confirm is already cleared in memory.
Status peerBook::confirmed(const config::Config& cfg) {
  std::lock_guard lock(mu);
  if (generation != cfg.GroupGeneration || config::WindowsGroupKey(cfg) != order.Group ||
      order.ListVersion != cfg.WindowsListVersion) {
    return Fail(errSendChanged);
  }
  if (order.Confirm) {
    order.Confirm = false;
    dirty = true;
  }
  return save();
}

std::pair<std::vector<numberedPeer>, bool> peerBook::list(const std::vector<DeviceInfo>& devices,
                                                          const config::Config& cfg) {
  std::lock_guard lock(mu);
  return listLocked(devices, cfg);
}

// Works in stages: record sightings, place the numbered devices, append newcomers, then remember
// the rest in Other. A refused cfg gives no rows and asks for confirmation.
std::pair<std::vector<numberedPeer>, bool> peerBook::listLocked(std::vector<DeviceInfo> devices,
                                                                const config::Config& cfg) {
  if (!syncConfig(cfg)) return {{}, true};
  devices = desktopPeers(devices, cfg);

  const int64_t nowUnix = UnixSeconds(now());
  std::map<std::string, DeviceInfo> live;
  for (auto& d : devices) {
    if (d.device_id.empty() || d.device_id == cfg.DeviceID || cfg.Hidden(d.device_id)) continue;
    auto seen = order.Seen.find(d.device_id);
    int64_t old = seen == order.Seen.end() ? 0 : seen->second;
    // A newer time replaces the stored one, and a believable time replaces an unbelievable one
    // even if it is smaller. Without the second case a stored time far in the future would block
    // every later sighting.
    if (validDesktopSeen(d.last_seen, nowUnix) &&
        (d.last_seen > old || !validDesktopSeen(old, nowUnix))) {
      order.Seen[d.device_id] = d.last_seen;
      // The file follows a sighting at most once a minute per device.
      if (d.last_seen / 60 != old / 60) dirty = true;
    }
    std::string id = d.device_id;
    live[id] = std::move(d);
  }

  // Keyed by ID, so duplicates collapse and the list written back is in ascending order. Hidden
  // devices are kept here.
  std::map<std::string, peerIdentity> others;
  for (const auto& p : order.Other) {
    if (validDesktopID(p.ID, cfg) && !config::WindowsRemoved(cfg, p.ID)) others[p.ID] = p;
  }

  std::vector<numberedPeer> rows;
  // Builds the row for position i and refreshes the stored name and platform. A hidden device
  // returns early but keeps its position, so hiding the first of three leaves numbers 2 and 3.
  // Taking the device out of live means that what remains there has no number yet.
  auto place = [&](size_t i) {
    peerIdentity& stored = order.Known[i];
    if (cfg.Hidden(stored.ID) || config::WindowsRemoved(cfg, stored.ID) ||
        !validDesktopID(stored.ID, cfg)) {
      return;
    }
    numberedPeer row;
    if (auto it = live.find(stored.ID); it != live.end()) {
      static_cast<DeviceInfo&>(row) = std::move(it->second);
      live.erase(it);
    }
    row.device_id = stored.ID;
    if (row.name.empty() || row.name == stored.ID) row.name = stored.Name;
    if (row.platform.empty()) row.platform = stored.Platform;
    // Compared and stored before the alias is applied, so an alias never reaches the file.
    peerIdentity placed{row.device_id, row.name, row.platform};
    if (placed != stored) {
      stored = placed;
      dirty = true;
    }
    if (auto alias = cfg.Aliases.find(stored.ID);
        alias != cfg.Aliases.end() && !alias->second.empty()) {
      row.name = alias->second;
    }
    row.Number = static_cast<int>(i) + 1;
    rows.push_back(std::move(row));
  };
  const size_t known = order.Known.size();
  for (size_t i = 0; i < known; ++i) place(i);

  // IDs are collected first because place erases from live, which would invalidate an iterator
  // still walking it.
  std::vector<std::string> fresh;
  for (const auto& [id, d] : live) {
    if (d.online || d.LANFound || config::WindowsListed(cfg, id)) fresh.push_back(id);
  }
  // live is a std::map: fresh is already in ascending byte order.
  for (const auto& id : fresh) {
    peerIdentity p{id, "", ""};
    if (auto it = others.find(id); it != others.end()) {
      p.Name = it->second.Name;
      p.Platform = it->second.Platform;
    }
    order.Known.push_back(std::move(p));
    dirty = true;
    place(order.Known.size() - 1);
  }

  // What is left in live was reported but did not qualify for a number. An empty name, or one
  // equal to the ID, does not overwrite the name already remembered.
  for (const auto& [id, d] : live) {
    peerIdentity p = others.count(id) != 0 ? others[id] : peerIdentity{};
    p.ID = id;
    if (!d.name.empty() && d.name != id) p.Name = d.name;
    if (!d.platform.empty()) p.Platform = d.platform;
    others[id] = std::move(p);
  }
  for (const auto& p : order.Known) others.erase(p.ID);
  std::vector<peerIdentity> other;
  for (auto& [_, p] : others) other.push_back(std::move(p));
  if (other != order.Other) {
    order.Other = std::move(other);
    dirty = true;
  }

  // Numbers that could not be written might differ after a restart, so a failed save asks for
  // confirmation too.
  bool saveFailed = !save();
  bool confirm = cfg.WindowsConfirm != 0 || order.Confirm || saveFailed;
  return {std::move(rows), confirm};
}

}  // namespace murvane::app
