// The peer list records kept in config.json: the list state of one peer
// (PeerState, under "windows_peers") and the stashed list of a pairing group
// that is not active (peerGroup, under "windows_groups").
//
// Absent and empty maps and lists are the same value here (an empty
// std::map / std::vector); both are left out of the file.
//
//   config::PeerState st;
//   st.Added = true;
//   cfg.WindowsPeers["android-1"] = st;
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/routes.h"

namespace murvane::config {

// JSON keys in this order; all but "version" are left out when empty.
struct PeerState {
  uint64_t Version = 0;      // "version": list version of the last change
  uint64_t LastRemoval = 0;  // "last_removal"
  bool Removed = false;      // "removed"
  bool Added = false;        // "added"
  std::string Name;          // "name"
  std::string Platform;      // "platform"

  friend bool operator==(const PeerState&, const PeerState&) = default;
};

// JSON keys in this order, each left out when empty or zero.
struct peerGroup {
  std::map<std::string, PeerState> Peers;      // "peers"
  std::vector<std::string> Hidden;             // "hidden"
  std::map<std::string, std::string> Aliases;  // "aliases"
  std::map<std::string, bool> Pinned;          // "pinned"
  std::map<std::string, Route> Routes;         // "routes"
  std::string Target;                          // "target"
  uint64_t Confirm = 0;                        // "confirm"

  // A deep copy (the members are values, so this is a plain copy).
  [[nodiscard]] peerGroup clone() const { return *this; }

  friend bool operator==(const peerGroup&, const peerGroup&) = default;
};

struct Config;

// The peer-list steps that the store runs. Normalisation calls
// bindWindowsGroup and then validatePullSource; a saved update whose token
// and device id are unchanged calls updatePeerVersions with the previous
// configuration and then validatePullSource again.
void bindWindowsGroup(Config& c);
void validatePullSource(Config& c);
void updatePeerVersions(Config& c, const Config& previous);

}  // namespace murvane::config
