// FairShares: a pool of units (handler threads, wait slots, bytes) that the
// relay's device groups share so that no group, and no few groups together,
// can take what the others need.
//
// Each group may hold at most `cap` units. Half of the pool at most is
// reserved: every group keeps `reserve` units (total / (2 * groups),
// rounded down, at most cap) that the others can never take, and the rest
// is taken by whoever comes first. A take is refused when it would leave
// less than its reserve to some other group, so that
//
//   sum over groups of max(held, reserve) <= total
//
// always holds and a group that holds nothing can always take its reserve.
// With more groups than half the pool nothing is reserved and only the cap
// bounds a group.
//
//   FairShares waits(96, groups.size(), 48);
//   if (!waits.TryTake(g.index)) return Refuse(w, 429, "BUSY", ...);
//   ...; waits.Release(g.index);
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace murvane::relayd {

class FairShares {
 public:
  FairShares(int64_t total, size_t groups, int64_t cap);
  FairShares(const FairShares&) = delete;
  FairShares& operator=(const FairShares&) = delete;

  // Takes units for group; false (and nothing taken) when the group would
  // pass its cap or leave another group less than its reserve.
  [[nodiscard]] bool TryTake(size_t group, int64_t units = 1);
  // Gives back units the group took.
  void Release(size_t group, int64_t units = 1);

  [[nodiscard]] int64_t Held(size_t group) const;
  [[nodiscard]] int64_t HeldTotal() const;
  [[nodiscard]] int64_t reserve() const { return reserve_; }
  [[nodiscard]] int64_t cap() const { return cap_; }

 private:
  [[nodiscard]] int64_t Committed(int64_t held) const { return held > reserve_ ? held : reserve_; }

  const int64_t total_;
  const int64_t cap_;
  const int64_t reserve_;
  mutable std::mutex mu_;
  std::vector<int64_t> held_;
  int64_t committed_ = 0;  // sum of max(held, reserve) over the groups
  int64_t heldTotal_ = 0;
};

}  // namespace murvane::relayd
