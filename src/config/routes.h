// Per-peer routes and channel policies.
//
// A Route is the local record for one peer under the "routes" key (and in the
// stashed lists of other pairing groups); a Policy is what one side believes
// the pair's channel agreement to be: a mask, a two-counter version vector
// (A for the device whose id sorts first, B for the other), the time of the
// edit and the editing device. Both devices run the same deterministic merge
// on the same inputs, so they converge on one policy, or both record the same
// unresolved conflict, which only a user's edit clears.
//
// The checks every channel makes (Allowed, Accept, SameRoutePeer) are pure
// reads of a caller's Config copy; Accept also keeps a process-wide memo so
// that a batch admitted once stays admitted for all of its items.
//
//   config::SetRoute(cfg, "android-1", config::ChannelLAN, "10.0.0.2:18443");
//   int can_use = config::Allowed(cfg, "android-1");
//   bool ok = config::Accept(cfg, "android-1", batch_id, total, config::ChannelLAN);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace murvane::config {

// Channel bits; a route mask is their union, 1 to 7. The same values name the
// channel an incoming item arrived on.
inline constexpr int ChannelLAN = 1;
inline constexpr int ChannelP2P = 2;
inline constexpr int ChannelRelay = 4;
inline constexpr int kAllChannels = ChannelLAN | ChannelP2P | ChannelRelay;

// Counters at or above this are refused from a peer.
inline constexpr int64_t kMaxPolicyCounter = int64_t{1} << 60;
// Longest peer identifier that routes accept.
inline constexpr size_t kMaxRoutePeerBytes = 160;

// JSON keys in this order; none is left out when empty.
struct Policy {
  int64_t Mask = 0;    // "mask": agreed channel mask, 0 when there is no policy
  int64_t A = 0;       // "a": edit counter of the lower device
  int64_t B = 0;       // "b": edit counter of the higher device
  int64_t At = 0;      // "at": Unix milliseconds of the edit, 0 when unknown
  std::string Source;  // "source": device that made that edit

  // All five fields zero or empty: an exchange with it only asks.
  [[nodiscard]] bool IsEmpty() const { return *this == Policy{}; }
  // At least as new in both counters and newer in one.
  [[nodiscard]] bool dominates(const Policy& q) const;
  // Acceptable from the pair (self, peer): a usable peer id, a mask 1..7,
  // counters in [0, 2^60), a time >= 0 and a source that is one of the two.
  [[nodiscard]] bool valid(std::string_view self, std::string_view peer) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// JSON keys in this order; all but "rev" and "mask" are left out when zero or
// empty.
struct Route {
  int64_t Revision = 0;     // "rev": revision on the relay server
  int64_t Mask = 0;         // "mask": agreed channel mask
  int64_t Edit = 0;         // "edit": local mask not yet confirmed by the peer
  std::string Waiting;      // "waiting": device the server still waits for
  std::string Address;      // "address": the peer's LAN host and port
  std::string Fingerprint;  // "fingerprint": pinned LAN certificate fingerprint
  std::string Name;         // "name": display name kept for the peer
  int64_t A = 0;            // "a"
  int64_t B = 0;            // "b"
  int64_t At = 0;           // "at"
  std::string Source;       // "source"
  int64_t Conflict = 0;     // "conflict": mask of an unordered peer policy
  int64_t OtherA = 0;       // "other_a"
  int64_t OtherB = 0;       // "other_b"

  // The mask the local side acts on: a pending edit, else the agreed mask.
  [[nodiscard]] int64_t Effective() const { return Edit != 0 ? Edit : Mask; }
  // A local edit or the server still waits for a confirmation.
  [[nodiscard]] bool Pending() const { return Edit != 0 || !Waiting.empty(); }
  // The policy as the local side holds it. A route that predates policies
  // (a mask without a source) reads as a first edit by self.
  [[nodiscard]] Policy policy(std::string_view self, std::string_view peer) const;
  // Takes p as the agreed policy and drops any pending edit and conflict;
  // the revision, address, fingerprint and name stay.
  void apply(const Policy& p);

  friend bool operator==(const Route&, const Route&) = default;
};

// The relay server's view of one route in a route-sync answer.
// JSON keys "rev", "mask", "waiting", none left out.
struct routeMeta {
  int64_t Revision = 0;
  int64_t Mask = 0;
  std::string Waiting;

  friend bool operator==(const routeMeta&, const routeMeta&) = default;
};
[[nodiscard]] OrderedJson ToJson(const routeMeta& m);
Status DecodeJson(const OrderedJson& v, std::string_view where, routeMeta& out);

// A peer id that routes accept for self: non-empty, not self, at most 160
// bytes, no white space at either end and no NUL.
[[nodiscard]] bool validRoutePeer(std::string_view self, std::string_view peer);
// An edit counter plus one. A counter read from a damaged file may sit at the
// top of the range; it stays there rather than wrapping.
[[nodiscard]] int64_t Bump(int64_t counter);

// The route after merging the incoming policy p into r, for the pair (self,
// peer) at now (Unix ms). Deterministic: the peer computes the same outcome
// from the same inputs. An invalid p leaves r as it is.
[[nodiscard]] Route merge(std::string_view self, std::string_view peer, int64_t now_ms,
                          const Route& r, const Policy& p);

struct Config;

// Local edit of the peer's route by the user: stores the address and, when
// the mask changes (or a conflict is open), a new policy that dominates both
// the local and the conflicting one, pending until the peer confirms it.
// Nothing happens for an unacceptable peer or a mask outside 1..7.
void SetRoute(Config& c, std::string_view peer, int64_t mask, std::string_view address,
              const Clock& clock = SystemClock());
// Stores r under peer.
void put(Config& c, std::string_view peer, const Route& r);
// The mask of a peer without a route: LAN only with send_lan_only, else all.
[[nodiscard]] int defaultMask(const Config& c);

// The channel bits that may carry a send to peer. Without a usable server
// only the LAN bit can remain. Ignores Conflict: callers that must not use a
// conflicted route test it themselves.
[[nodiscard]] int Allowed(const Config& c, std::string_view peer);

// Whether content from peer arriving on channel via (one bit) is admitted.
// A multi-item batch admitted once stays admitted on that channel for its
// later items, even when the route changes meanwhile; the same batch under
// another group generation is refused while the first admission is less
// than 24 hours old. The memo lives for the process.
[[nodiscard]] bool Accept(const Config& c, std::string_view peer, std::string_view batch,
                          int64_t total, int via, const Clock& clock = SystemClock());

// Same device id, pairing token and group generation.
[[nodiscard]] bool sameGroup(const Config& c, const Config& o);
// True while the peer's identity, as far as routes are concerned, is the same
// in c and o: same group, same list version, same address and fingerprint,
// and hidden in both or in neither. Work started under o for the peer may
// complete only while this holds.
[[nodiscard]] bool SameRoutePeer(const Config& c, const Config& o, std::string_view peer);

}  // namespace murvane::config
