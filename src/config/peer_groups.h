// The peer list: the list state of one peer (PeerState, under
// "windows_peers"), the stashed list of a pairing group that is not active
// (peerGroup, under "windows_groups"), and the operations on them.
//
// The list belongs to a pairing group (device id and token). Every saved
// update that changes a peer's list state raises windows_list_version and
// stamps that peer's version with it; the version is part of the peer's
// identity for routes (SameRoutePeer) and for the pull-source binding. The
// operations act on a caller's Config and never fail.
//
// Absent and empty maps and lists are the same value here (an empty
// std::map / std::vector); both are left out of the file.
//
//   store.Update([](config::Config& c) {
//     config::AddWindowsPeer(c, "android-1", "Pixel", "android");
//   });
//   bool listed = config::WindowsListed(store.Get(), "android-1");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

// The pairing group's key: SHA-256 of device_id, one zero byte and token, as
// 64 lower-case hex digits.
[[nodiscard]] std::string WindowsGroupKey(const Config& c);

// Binds the top-level list to the current pairing group. When the group
// changed, the list of the old group is stashed under its key, the list of
// the new group (if one was stashed) comes back and the pull source is
// cleared. A configuration that never held a list stays unbound.
void bindWindowsGroup(Config& c);

// Whether peer belongs in the device list: not removed, and added, pinned,
// the default target or pull source, reachable by address, or aliased.
[[nodiscard]] bool WindowsListed(const Config& c, std::string_view peer);
// Marks peer added; a non-empty name or platform replaces the stored one.
void AddWindowsPeer(Config& c, std::string_view peer, std::string_view name,
                    std::string_view platform);
// Marks peer removed and drops its alias, pin, hidden mark, address and
// name; its route (mask, policy, fingerprint, revision) stays, since the
// pairing token, not the list, decides who may talk to us. Clears the pull
// source and default target when they name the peer. A second call changes
// nothing.
void RemoveWindowsPeer(Config& c, std::string_view peer);
// The list version of peer's last change (0 when it has no entry).
[[nodiscard]] uint64_t WindowsPeerVersion(const Config& c, std::string_view peer);
[[nodiscard]] bool WindowsRemoved(const Config& c, std::string_view peer);

// Run by a saved update whose token and device id are unchanged: when a
// peer's hidden mark, pinned fingerprint, removed or added flag changed since
// previous, raises windows_list_version by one and stamps those peers with
// it; then settles windows_confirm (0 while a default target is set, the
// list version when the previous target was just removed or hidden).
void updatePeerVersions(Config& c, const Config& previous);

// SHA-256 (hex) of %q device id / %q token / receipt epoch / %q peer / the
// peer's list version: it stops matching when any of them changes.
[[nodiscard]] std::string pullBinding(const Config& c, std::string_view peer);
// Chooses peer as the clipboard-pull source, or clears it: an unacceptable,
// hidden or removed peer, or a fingerprint other than the route's pinned one
// (letter case aside), leaves the source empty. The route's pinned
// fingerprint, when there is one, is the one stored.
void SetPullSource(Config& c, std::string_view peer, std::string_view fingerprint);
// Keeps the pull source only while its binding holds.
void validatePullSource(Config& c);

}  // namespace murvane::config
