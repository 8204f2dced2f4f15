/*
 * Loads each group's stored state at start, writes it back when it changes, and finds the group
 * for a bearer token. Open builds one Group per config entry, DecodeGroupState fills it, and
 * MarkStored remembers its encoded text. WriteStateLocked later encodes the group again and
 * compares the two texts to decide whether to write. The group's mu covers the live data and
 * writeMu covers the remembered text, and code that needs both takes writeMu first.
 */
#include "relayd/groups.h"

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "relayd/ids.h"

namespace murvane::relayd {

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr size_t kMaxStateBytes = 16 << 20;

}  // namespace

// The pointer leads into the roster vector, so adding or erasing a device can make it invalid. Use
// it only while mu stays held.
protocol::DeviceInfo* Group::FindDevice(const std::string& device) {
  for (auto& d : roster) {
    if (d.device_id == device) {
      return &d;
    }
  }
  return nullptr;
}

bool Group::Online(const std::string& device) const { return sessions.contains(device); }

std::vector<protocol::DeviceInfo> Group::Devices() const {
  // Works on a copy, so the flags set here do not reach the stored roster.
  std::vector<protocol::DeviceInfo> out = roster;
  for (auto& d : out) {
    d.online = Online(d.device_id);
    if (!d.lan_addrs) {
      d.lan_addrs.emplace();
    }
  }
  return out;
}

std::string EncodeGroupState(const Group& g) {
  OrderedJson j = OrderedJson::object();
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : g.roster) {
    protocol::DeviceInfo stored = d;
    // Presence is left out of the file; otherwise a device coming or going would change the text
    // and cause a write.
    stored.online = false;
    devices.push_back(protocol::ToJson(stored));
  }
  j["devices"] = std::move(devices);
  j["routes"] = g.routes.ToJson();
  j["settings"] = OrderedJson{{"max_offline_mb", g.settings.maxOfflineMB},
                              {"offline_ttl_seconds", g.settings.offlineTTLSeconds},
                              {"max_offline_total_mb", g.settings.maxOfflineTotalMB}};
  return WriteJson(j, {.indent = true, .final_newline = true});
}

Status DecodeGroupState(std::string_view text, Group& g) {
  auto parsed = ParseJson(text);
  if (!parsed) {
    return Fail(parsed.error());
  }
  const OrderedJson& j = *parsed;
  if (auto st = RequireObject(j, "state"); !st) {
    return st;
  }
  std::vector<protocol::DeviceInfo> devices;
  if (auto st = ReadField(j, "devices", devices, "state"); !st) {
    return st;
  }
  // The roster is replaced before routes and settings are read, so a later error leaves g partly
  // loaded. Open drops the group in that case.
  g.roster.clear();
  for (auto& d : devices) {
    // Entries with a bad id, repeats of an earlier id and those beyond maxRoster are skipped
    // without an error. With a limit of 64 and 70 valid, distinct devices, the last 6 are left
    // out.
    if (ValidDeviceID(d.device_id) && g.FindDevice(d.device_id) == nullptr &&
        g.roster.size() < g.maxRoster) {
      d.online = false;
      g.roster.push_back(std::move(d));
    }
  }
  if (auto it = j.find("routes"); it != j.end()) {
    auto book = RouteBook::FromJson(*it);
    if (!book) {
      return Fail(book.error());
    }
    g.routes = std::move(*book);
  }
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    GroupSettings s;
    // All three fields are read before the loop starts, and the first error in this order is
    // returned. They go into s, so g.settings stays untouched on failure.
    for (auto st : {ReadField(*it, "max_offline_mb", s.maxOfflineMB, "settings"),
                    ReadField(*it, "offline_ttl_seconds", s.offlineTTLSeconds, "settings"),
                    ReadField(*it, "max_offline_total_mb", s.maxOfflineTotalMB, "settings")}) {
      if (!st) {
        return st;
      }
    }
    // Out-of-range values (an edited file) fall back to the defaults.
    if (s.maxOfflineMB < kMinOfflineMB || s.maxOfflineMB > kMaxSettingMB) {
      // A value above the upper bound also becomes 50; it is not cut down to the bound.
      s.maxOfflineMB = kMinOfflineMB;
    }
    if (s.offlineTTLSeconds < kMinOfflineTTLSeconds ||
        s.offlineTTLSeconds > kMaxOfflineTTLSeconds) {
      s.offlineTTLSeconds = kDefaultOfflineTTLSeconds;
    }
    if (s.maxOfflineTotalMB < 0 || s.maxOfflineTotalMB > kMaxSettingMB) {
      s.maxOfflineTotalMB = 0;
    }
    g.settings = s;
  }
  return Ok();
}

std::optional<std::string> Group::MakeRoomLocked() {
  auto longest = roster.end();
  for (auto it = roster.begin(); it != roster.end(); ++it) {
    // The strict comparison means that of two devices with the same last_seen, the one earlier in
    // the roster goes.
    if (!Online(it->device_id) && (longest == roster.end() || it->last_seen < longest->last_seen)) {
      longest = it;
    }
  }
  if (longest == roster.end()) {
    return std::nullopt;
  }
  // The id is copied first because erase invalidates the iterator.
  std::string gone = longest->device_id;
  roster.erase(longest);
  return gone;
}

Status Group::WriteStateLocked() {
  std::string text;
  {
    // mu is held only while encoding, so the disk write below does not hold up others who need the
    // group's data.
    std::lock_guard lock(mu);
    text = EncodeGroupState(*this);
  }
  if (text == storedText_) {
    return Ok();
  }
  if (auto st = WriteFileAtomic(dir / kStateFile, text, 0600); !st) {
    return st;
  }
  // Set only after the write succeeded, so after a failure the next call still sees a difference
  // and tries again.
  storedText_ = std::move(text);
  return Ok();
}

// Takes both locks itself, so the caller must hold neither: std::mutex cannot be locked twice by
// one thread.
void Group::MarkStored() {
  std::lock_guard writing(writeMu);
  std::lock_guard lock(mu);
  storedText_ = EncodeGroupState(*this);
}

Result<std::unique_ptr<GroupRegistry>> GroupRegistry::Open(const std::filesystem::path& dataDir,
                                                           const RelayConfig& config,
                                                           size_t maxRoster) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<GroupRegistry> reg(new GroupRegistry());
  reg->config_ = config;
  for (const auto& e : config.groups) {
    // The id was checked against its pattern when the config was read.
    auto dir = dataDir / "groups" / e.id;
    if (auto st = MkdirAll(dir, 0700); !st) {
      return Fail(Error::Wrap("create group folder", st.error()));
    }
    // The registry's size before the push is the group's index, so the first config entry gets 0.
    auto g = std::make_unique<Group>(e.id, e.token, dir, reg->groups_.size(), maxRoster);
    auto text = ReadFile(dir / kStateFile, kMaxStateBytes);
    if (text) {
      if (auto st = DecodeGroupState(*text, *g); !st) {
        return Fail(Error::Wrap("load " + (dir / kStateFile).string(), st.error()));
      }
      g->MarkStored();
    } else if (!text.error().Is(ErrNotExist)) {
      return Fail(Error::Wrap("load group state", text.error()));
    }
    reg->groups_.push_back(std::move(g));
  }
  return reg;
}

// The prefix must match exactly, with its capital B and single space. ParseConfig refuses repeated
// tokens, so at most one group of a parsed config can match.
Group* GroupRegistry::Authenticate(std::string_view authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) {
    return nullptr;
  }
  std::string_view token = authorization.substr(kBearer.size());
  Group* found = nullptr;
  // Every group is compared, whatever matched before.
  for (const auto& g : groups_) {
    bool eq = ConstantTimeEquals(token, g->token);
    found = eq ? g.get() : found;
  }
  return found;
}

// The pointer stays good for the registry's lifetime, as groups are held by unique_ptr and added
// only in Open.
Group* GroupRegistry::Find(std::string_view id) const {
  for (const auto& g : groups_) {
    if (g->id == id) {
      return g.get();
    }
  }
  return nullptr;
}

}  // namespace murvane::relayd
