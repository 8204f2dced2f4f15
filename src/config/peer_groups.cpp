// The peer list of the current pairing group: switching groups, listing,
// adding and removing peers, the list version with its confirm marker, and
// the clipboard-pull source with its binding.
#include "config/peer_groups.h"

#include <algorithm>
#include <set>
#include <utility>

#include "config/config.h"
#include "core/crypto.h"
#include "core/quote.h"
#include "core/text.h"

namespace murvane::config {
namespace {

// Returns null when peer has no entry. The pointer refers into c's map and lasts until that entry
// is erased or the map is replaced.
const PeerState* FindPeer(const Config& c, std::string_view peer) {
  auto it = c.WindowsPeers.find(std::string(peer));
  return it == c.WindowsPeers.end() ? nullptr : &it->second;
}

const Route* FindRoute(const Config& c, std::string_view peer) {
  auto it = c.Routes.find(std::string(peer));
  return it == c.Routes.end() ? nullptr : &it->second;
}

// Nothing at all in the list: no peer entry, hidden id, alias, pin or route,
// no default target or pull source, no open confirmation.
bool HoldsNoList(const Config& c) {
  return c.WindowsPeers.empty() && c.HiddenDeviceIDs.empty() && c.Aliases.empty() &&
         c.Pinned.empty() && c.Routes.empty() && c.DefaultTargetID.empty() &&
         c.DefaultPullID.empty() && c.WindowsConfirm == 0;
}

// The explicit clears matter because a moved-from container has no guaranteed content.
// WindowsListVersion is left in place, as it counts on across groups, and the pull source is not
// part of the stash.
peerGroup TakeList(Config& c) {
  peerGroup g;
  g.Peers = std::move(c.WindowsPeers);
  g.Hidden = std::move(c.HiddenDeviceIDs);
  g.Aliases = std::move(c.Aliases);
  g.Pinned = std::move(c.Pinned);
  g.Routes = std::move(c.Routes);
  g.Target = std::move(c.DefaultTargetID);
  g.Confirm = c.WindowsConfirm;
  c.WindowsPeers.clear();
  c.HiddenDeviceIDs.clear();
  c.Aliases.clear();
  c.Pinned.clear();
  c.Routes.clear();
  c.DefaultTargetID.clear();
  c.WindowsConfirm = 0;
  return g;
}

// Overwrites each field TakeList empties, so a default peerGroup yields an empty list. A new list
// field must be added to both functions, or it would be lost or carried into another group.
void PutList(Config& c, peerGroup g) {
  c.WindowsPeers = std::move(g.Peers);
  c.HiddenDeviceIDs = std::move(g.Hidden);
  c.Aliases = std::move(g.Aliases);
  c.Pinned = std::move(g.Pinned);
  c.Routes = std::move(g.Routes);
  c.DefaultTargetID = std::move(g.Target);
  c.WindowsConfirm = g.Confirm;
}

void ClearPullSource(Config& c) { SetPullSource(c, "", ""); }

// The peers whose list state differs between o and c.
std::set<std::string> ChangedPeers(const Config& c, const Config& o) {
  std::set<std::string> changed;
  // The two loops cover both directions: ids no longer hidden, then ids newly hidden. Empty ids
  // are skipped, since a changed id later gets a peer entry.
  for (const auto& id : o.HiddenDeviceIDs) {
    if (!id.empty() && !c.Hidden(id)) {
      changed.insert(id);
    }
  }
  for (const auto& id : c.HiddenDeviceIDs) {
    if (!id.empty() && !o.Hidden(id)) {
      changed.insert(id);
    }
  }
  // A pinned certificate that changes or goes away makes the peer another
  // device as far as the list is concerned; a first pin does not.
  for (const auto& [peer, old_route] : o.Routes) {
    if (old_route.Fingerprint.empty()) {
      continue;
    }
    const Route* now = FindRoute(c, peer);
    if (now == nullptr || now->Fingerprint != old_route.Fingerprint) {
      changed.insert(peer);
    }
  }
  // Stands in for a missing earlier entry, so a new entry with both flags false is no change.
  // Names and platforms are not compared.
  static const PeerState kNoEntry;
  for (const auto& [peer, st] : c.WindowsPeers) {
    const PeerState* before = FindPeer(o, peer);
    const PeerState& old_st = before != nullptr ? *before : kNoEntry;
    if (st.Removed != old_st.Removed || st.Added != old_st.Added) {
      changed.insert(peer);
    }
  }
  return changed;
}

}  // namespace

std::string WindowsGroupKey(const Config& c) {
  std::string material = c.DeviceID;
  // Appending the literal "\0" would add nothing, so the zero byte is pushed as a character.
  material.push_back('\0');
  material += c.Token;
  return Sha256Hex(material);
}

void bindWindowsGroup(Config& c) {
  const std::string key = WindowsGroupKey(c);
  if (!c.WindowsGroup.empty() && c.WindowsGroup != key) {
    const std::string old_key = c.WindowsGroup;
    peerGroup returning;
    if (auto it = c.WindowsGroups.find(key); it != c.WindowsGroups.end()) {
      returning = std::move(it->second);
      // The active group's list lives in the top-level fields only, so its stashed copy goes.
      c.WindowsGroups.erase(it);
    }
    // Must come before PutList, or the returning list would be stashed under the old group's key.
    c.WindowsGroups[old_key] = TakeList(c);
    PutList(c, std::move(returning));
    ClearPullSource(c);
  } else if (c.WindowsGroup.empty() && HoldsNoList(c)) {
    return;
  }
  // Also reached by an unbound configuration that already holds a list: the current group adopts
  // it and nothing is stashed.
  c.WindowsGroup = key;
}

bool WindowsListed(const Config& c, std::string_view peer) {
  // Removal is tested first and so outweighs a pin, an alias or an address. The hidden mark is not
  // consulted here.
  if (!validRoutePeer(c.DeviceID, peer) || WindowsRemoved(c, peer)) {
    return false;
  }
  const std::string id(peer);
  if (const PeerState* st = FindPeer(c, peer); st != nullptr && st->Added) {
    return true;
  }
  if (auto it = c.Pinned.find(id); it != c.Pinned.end() && it->second) {
    return true;
  }
  if (c.DefaultTargetID == peer || c.DefaultPullID == peer) {
    return true;
  }
  if (const Route* r = FindRoute(c, peer); r != nullptr && !r->Address.empty()) {
    return true;
  }
  auto alias = c.Aliases.find(id);
  return alias != c.Aliases.end() && !alias->second.empty();
}

void AddWindowsPeer(Config& c, std::string_view peer, std::string_view name,
                    std::string_view platform) {
  if (!validRoutePeer(c.DeviceID, peer)) {
    return;
  }
  // Creates the entry if needed; an existing one keeps Version and LastRemoval, which
  // updatePeerVersions sets.
  PeerState& st = c.WindowsPeers[std::string(peer)];
  st.Removed = false;
  st.Added = true;
  if (!name.empty()) {
    st.Name = std::string(name);
  }
  if (!platform.empty()) {
    st.Platform = std::string(platform);
  }
}

void RemoveWindowsPeer(Config& c, std::string_view peer) {
  if (!validRoutePeer(c.DeviceID, peer) || WindowsRemoved(c, peer)) {
    return;
  }
  const std::string id(peer);
  // A peer known only by an alias or route gets an entry now, because the removed flag needs a
  // place to live.
  PeerState& st = c.WindowsPeers[id];
  st.Removed = true;
  st.Added = false;
  st.Name.clear();
  st.Platform.clear();

  c.Aliases.erase(id);
  c.Pinned.erase(id);
  // Drops every occurrence, in case the id was listed twice.
  std::erase(c.HiddenDeviceIDs, id);
  if (auto it = c.Routes.find(id); it != c.Routes.end()) {
    it->second.Address.clear();
    it->second.Name.clear();
  }
  if (c.DefaultPullID == peer) {
    ClearPullSource(c);
  }
  if (c.DefaultTargetID == peer) {
    c.DefaultTargetID.clear();
  }
}

uint64_t WindowsPeerVersion(const Config& c, std::string_view peer) {
  const PeerState* st = FindPeer(c, peer);
  return st != nullptr ? st->Version : 0;
}

bool WindowsRemoved(const Config& c, std::string_view peer) {
  const PeerState* st = FindPeer(c, peer);
  return st != nullptr && st->Removed;
}

void updatePeerVersions(Config& c, const Config& previous) {
  const std::set<std::string> changed = ChangedPeers(c, previous);
  if (!changed.empty()) {
    // One step covers the whole update: hiding p2 and removing p1 at list version 10 stamps both
    // with 11.
    const uint64_t version = ++c.WindowsListVersion;
    for (const auto& peer : changed) {
      // A peer that was merely hidden may have no entry yet; this creates one to carry the
      // version.
      PeerState& st = c.WindowsPeers[peer];
      st.Version = version;
      if (st.Removed) {
        st.LastRemoval = version;
      }
    }
  }
  // Runs after the version was raised, so the marker takes the new number. When the previous
  // target was simply deselected, neither branch applies and the marker keeps its value.
  if (!c.DefaultTargetID.empty()) {
    c.WindowsConfirm = 0;
  } else if (const std::string& lost = previous.DefaultTargetID;
             !lost.empty() && (WindowsRemoved(c, lost) || c.Hidden(lost))) {
    c.WindowsConfirm = c.WindowsListVersion;
  }
}

// Quoting keeps a slash inside an id from shifting the parts. Hiding, removing or re-pinning the
// peer shows up here only once updatePeerVersions has stamped it.
std::string pullBinding(const Config& c, std::string_view peer) {
  std::string text = Quote(c.DeviceID);
  text += '/';
  text += Quote(c.Token);
  text += '/';
  text += std::to_string(c.ReceiptEpoch);
  text += '/';
  text += Quote(peer);
  text += '/';
  text += std::to_string(WindowsPeerVersion(c, peer));
  return Sha256Hex(text);
}

void SetPullSource(Config& c, std::string_view peer, std::string_view fingerprint) {
  // The arguments may be the very fields cleared here.
  const std::string id(peer);
  const std::string given(fingerprint);
  // Clearing first means that each early return below leaves no source selected.
  c.DefaultPullID.clear();
  c.PullBinding.clear();
  c.PullFingerprint.clear();
  if (!validRoutePeer(c.DeviceID, id) || c.Hidden(id) || WindowsRemoved(c, id)) {
    return;
  }
  std::string chosen = given;
  if (const Route* r = FindRoute(c, id); r != nullptr && !r->Fingerprint.empty()) {
    if (!given.empty() && !EqualFoldAscii(given, r->Fingerprint)) {
      return;
    }
    // The route's spelling wins: with "AB:cd:EF" pinned and "ab:CD:ef" given, "AB:cd:EF" is
    // stored.
    chosen = r->Fingerprint;
  }
  c.DefaultPullID = id;
  c.PullBinding = pullBinding(c, id);
  c.PullFingerprint = std::move(chosen);
}

void validatePullSource(Config& c) {
  if (!c.DefaultPullID.empty() &&
      ConstantTimeEquals(pullBinding(c, c.DefaultPullID), c.PullBinding)) {
    // The binding does not include the fingerprint, so choosing the peer again is what compares it
    // with the route's pin.
    SetPullSource(c, c.DefaultPullID, c.PullFingerprint);
  } else {
    ClearPullSource(c);
  }
}

}  // namespace murvane::config
