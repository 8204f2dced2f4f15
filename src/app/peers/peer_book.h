// peerBook: stable numbers (1, 2, 3, …) for the devices the user can send
// to, kept in "send-peers.json" in the application data folder.
//
// A device keeps its number while it stays in the list; new devices go to
// the end; a device leaves the list only when the configuration records its
// removal. The book also remembers each device's last name, platform and
// sighting, so that offline devices can still be listed by name, and keeps
// one numbered list per device group, setting the others aside so that
// switching groups and back restores the old numbering.
//
// Every method that does not end in "Locked" (and is not save or
// syncConfig) takes mu itself; those two and listLocked expect it held.
//
//   auto book = app::openPeerBook(dataDir / "send-peers.json", store.Network());
//   store.OnChange([&](config::Config c) { book->changed(c); });
//   auto [peers, confirm] = book->list(devices, store.Network());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::app {

inline constexpr std::string_view kPeerBookFileName = "send-peers.json";
// The first second of the year 2000 (UTC), and how far ahead of now a seen
// time may lie.
inline constexpr int64_t kFirstValidSeen = 946684800;
inline constexpr int64_t kSeenFutureSlack = 300;

// t is a believable sighting at now: not before 2000, at most 300 s ahead.
[[nodiscard]] bool validDesktopSeen(int64_t t, int64_t now);

struct peerIdentity {
  std::string ID;
  std::string Name;
  std::string Platform;
  friend bool operator==(const peerIdentity&, const peerIdentity&) = default;
};

// The state of one device group, as stored for the groups set aside.
struct peerOrderFields {
  std::string Group;
  std::vector<peerIdentity> Known;  // position i has the number i+1
  bool Confirm = false;
  uint64_t ListVersion = 0;
  bool Filtered = false;
  std::vector<peerIdentity> Other;  // seen but not numbered, by ID
  std::map<std::string, int64_t> Seen;
  friend bool operator==(const peerOrderFields&, const peerOrderFields&) = default;
};

// The state of the current group, with the other groups' orders.
struct peerOrder : peerOrderFields {
  std::map<std::string, peerOrderFields> Groups;
  friend bool operator==(const peerOrder&, const peerOrder&) = default;
};

// The file's form: compact, map keys ascending, empty optional keys left
// out. Decoding is strict on types and ignores unknown keys.
[[nodiscard]] std::string encodePeerOrder(const peerOrder& o);
[[nodiscard]] Result<peerOrder> decodePeerOrder(std::string_view text);

struct numberedPeer : protocol::DeviceInfo {
  int Number = 0;
};

class peerBook {
 public:
  std::mutex mu;
  std::filesystem::path path;  // empty: never saved
  peerOrder order;
  uint64_t generation = 0;
  bool dirty = false;
  std::function<WallTime()> now = [] { return SystemClock().Now(); };

  // Writes the file when dirty (mu held).
  [[nodiscard]] Status save();
  // Follows cfg; false when cfg is older than the book (mu held).
  [[nodiscard]] bool syncConfig(const config::Config& cfg);
  // The configuration listener: synchronises and saves, ignoring errors.
  void changed(const config::Config& cfg);
  // The user confirmed a choice under cfg; errSendChanged when cfg is not
  // the configuration the book follows.
  [[nodiscard]] Status confirmed(const config::Config& cfg);
  // The numbered devices and whether the user must confirm the target.
  [[nodiscard]] std::pair<std::vector<numberedPeer>, bool> list(
      const std::vector<protocol::DeviceInfo>& devices, const config::Config& cfg);
  [[nodiscard]] std::pair<std::vector<numberedPeer>, bool> listLocked(
      std::vector<protocol::DeviceInfo> devices, const config::Config& cfg);

  // A ListVersion above cfg's comes from a configuration that was replaced
  // by an older copy or made anew while the book stayed: brought down to
  // cfg's after dropping what cfg marks removed (mu held).
  void lowerListVersion(const config::Config& cfg);
};

// Reads and migrates the file at path and synchronises with cfg; never
// fails. now defaults to the system clock.
[[nodiscard]] std::unique_ptr<peerBook> openPeerBook(const std::filesystem::path& path,
                                                     const config::Config& cfg,
                                                     std::function<WallTime()> now = {});

}  // namespace murvane::app
