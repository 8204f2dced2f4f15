// RouteBook: the relay's record of every route of a group, one per pair of
// devices: a server revision, the agreed channel mask, the device whose
// confirmation is awaited, and the pair's policy (mask, the two edit
// counters of the lower and higher device, the edit time and its device).
//
// A device's route sync (`Sync`) moves a pair forward when the device
// brings a valid policy that is new to the server, dominates the stored one
// or wins the tie-break against a concurrent one; or, from a device that
// sends no policy, an edit (mask 1 to 7) made at the server's current
// revision. Either sets the mask, awaits the peer and bumps the revision.
// The awaited device posting the same state back clears the wait (and bumps
// the revision again). The answer lists every record of the device.
//
// Channel bits: 1 LAN, 2 peer-to-peer, 4 relay. A pair without a record
// allows every channel.
//
//   bool changed = false;
//   OrderedJson answer = book.Sync(req, &changed);
//   if (book.Mask("pc", "phone") & kChannelP2P) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace murvane::relayd {

inline constexpr int kChannelLAN = 1;
inline constexpr int kChannelP2P = 2;
inline constexpr int kChannelRelay = 4;
inline constexpr int kAllChannels = 7;

struct Policy {
  int mask = 0;
  int64_t a = 0;   // edit counter of the lower device
  int64_t b = 0;   // edit counter of the higher device
  int64_t at = 0;  // Unix milliseconds of the edit
  std::string source;
  bool operator==(const Policy&) const = default;
};

// Valid for the pair (self, peer): mask 1 to 7, counters in [0, 2^60),
// a non-negative time and the source one of the two devices.
[[nodiscard]] bool ValidPolicy(const Policy& p, const std::string& self, const std::string& peer);
// p's counters are both at least q's and one is greater.
[[nodiscard]] bool Dominates(const Policy& p, const Policy& q);

struct PairRoute {
  int64_t rev = 0;
  int mask = 0;
  std::string waiting;
  Policy policy;
};

// One device's route sync as it arrives.
struct SyncRequest {
  struct Change {
    int64_t edit = 0;
    int64_t rev = 0;
  };
  std::string device;
  std::map<std::string, Change> changes;
  std::map<std::string, Policy> policies;
};

// Parses the body of a route sync; an error names what is wrong.
[[nodiscard]] Result<SyncRequest> ParseSyncRequest(const OrderedJson& body);

class RouteBook {
 public:
  // At most this many pairs are kept per group; new pairs beyond it are
  // not recorded.
  static constexpr size_t kMaxPairs = 4096;

  [[nodiscard]] OrderedJson Sync(const SyncRequest& req, bool* changed);
  // The pair's mask; kAllChannels when the pair has no record.
  [[nodiscard]] int Mask(const std::string& x, const std::string& y) const;
  [[nodiscard]] const PairRoute* Find(const std::string& x, const std::string& y) const;

  [[nodiscard]] OrderedJson ToJson() const;
  [[nodiscard]] static Result<RouteBook> FromJson(const OrderedJson& j);

 private:
  using Key = std::pair<std::string, std::string>;  // lower device first
  static Key KeyOf(const std::string& x, const std::string& y);
  bool Apply(const std::string& device, const std::string& peer, const SyncRequest& req);
  std::map<Key, PairRoute> pairs_;
};

}  // namespace murvane::relayd
