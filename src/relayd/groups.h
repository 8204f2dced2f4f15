// The relay's device groups: each group of the config file with its token,
// its roster of devices, its route book and its storage settings, kept in
// DIR/groups/<id>/state.json (folders 0700, the file 0600, written
// atomically, off the I/O thread: state_saver.h), and its live sessions (in
// memory only).
//
// The bearer token picks the group: `Authenticate` compares the presented
// token with every group's token in constant time and never stops early,
// so neither the answer time nor the log says which token came close.
//
//   auto reg = relayd::GroupRegistry::Open(dataDir, config, clock);
//   relayd::Group* g = (*reg)->Authenticate(req.headers().Get("Authorization"));
//   if (g == nullptr) return Refuse(w, 401, "UNAUTHORIZED", "invalid token");
//   { std::lock_guard lock(g->mu); g->roster.push_back(d); }  saver.Schedule(*g);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "protocol/records.h"
#include "relayd/config_file.h"
#include "relayd/route_book.h"

namespace murvane::net {
class WebSocketSession;
}

namespace murvane::relayd {

inline constexpr size_t kMaxRoster = 64;
inline constexpr int64_t kMinOfflineMB = 50;
inline constexpr int64_t kDefaultOfflineTTLSeconds = 86400;
inline constexpr int64_t kMinOfflineTTLSeconds = 3600;
// The largest TTL whose nanoseconds fit in int64, in whole hours.
inline constexpr int64_t kMaxOfflineTTLSeconds = int64_t{2562047} * 3600;
inline constexpr int64_t kMaxSettingMB = INT64_MAX >> 20;

struct GroupSettings {
  int64_t maxOfflineMB = kMinOfflineMB;  // largest stageable file
  int64_t offlineTTLSeconds = kDefaultOfflineTTLSeconds;
  int64_t maxOfflineTotalMB = 0;  // the group's own quota; 0: its share
};

// A device's welcomed session.
struct LiveSession {
  std::shared_ptr<net::WebSocketSession> ws;
  bool v2 = false;      // the upgrade said "X-Murvane-Relay: 2"
  uint64_t serial = 0;  // tells a replaced session from its successor
};

class Group {
 public:
  Group(std::string groupID, std::string groupToken, std::filesystem::path groupDir,
        size_t groupIndex = 0, size_t rosterLimit = kMaxRoster)
      : id(std::move(groupID)),
        token(std::move(groupToken)),
        dir(std::move(groupDir)),
        index(groupIndex),
        maxRoster(rosterLimit) {}

  const std::string id;
  const std::string token;
  const std::filesystem::path dir;  // DIR/groups/<id>
  const size_t index;               // its place in the config, for the shares
  const size_t maxRoster;           // devices the roster holds at most

  // Held while state.json is written, and by a handler across a change it
  // must see on disk before it answers (settings, routes), so that writes
  // keep their order. Lock order: writeMu, then mu.
  std::mutex writeMu;
  // Guards everything below. Never held across network I/O or a write.
  std::mutex mu;
  std::vector<protocol::DeviceInfo> roster;  // online is filled on reading
  RouteBook routes;
  GroupSettings settings;
  std::map<std::string, LiveSession> sessions;  // welcomed sessions by device

  // Callers hold mu.
  [[nodiscard]] protocol::DeviceInfo* FindDevice(const std::string& device);
  [[nodiscard]] bool Online(const std::string& device) const;
  // The roster with each device's online flag set.
  [[nodiscard]] std::vector<protocol::DeviceInfo> Devices() const;
  // Makes room for one more device in a full roster: the device offline
  // longest leaves it (its routes and staged items stay). Its id, or
  // nullopt when every listed device is online.
  [[nodiscard]] std::optional<std::string> MakeRoomLocked();

  // Writes state.json (atomically) when what it stores differs from what
  // was last written or loaded. The caller holds writeMu, not mu.
  [[nodiscard]] Status WriteStateLocked();
  // Takes the current state as the one on disk (after loading it).
  void MarkStored();

 private:
  std::string storedText_;  // under writeMu
};

class GroupRegistry {
 public:
  // Creates DIR/groups/<id> for every group and loads its state.json (a
  // missing one starts empty; one that does not parse fails the start).
  // Each roster holds at most maxRoster devices.
  [[nodiscard]] static Result<std::unique_ptr<GroupRegistry>> Open(
      const std::filesystem::path& dataDir, const RelayConfig& config,
      size_t maxRoster = kMaxRoster);

  // The group of an "Authorization: Bearer <token>" value, or nullptr.
  [[nodiscard]] Group* Authenticate(std::string_view authorization) const;
  [[nodiscard]] Group* Find(std::string_view id) const;
  [[nodiscard]] const std::vector<std::unique_ptr<Group>>& groups() const { return groups_; }
  [[nodiscard]] const RelayConfig& config() const { return config_; }

 private:
  GroupRegistry() = default;
  RelayConfig config_;
  std::vector<std::unique_ptr<Group>> groups_;
};

// state.json's text for a group, and back (the registry's file format).
[[nodiscard]] std::string EncodeGroupState(const Group& g);
[[nodiscard]] Status DecodeGroupState(std::string_view text, Group& g);

}  // namespace murvane::relayd
