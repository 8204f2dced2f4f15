/*
 * Keeps each group's held units and a running sum of max(held, reserve) under one mutex. A take or
 * release adjusts that sum by its own group's difference, so neither has to walk the other groups.
 */
#include "relayd/shares.h"

#include <algorithm>

namespace murvane::relayd {

namespace {

int64_t ReserveOf(int64_t total, size_t groups, int64_t cap) {
  if (groups == 0 || total <= 0) {
    return 0;
  }
  // 96 units over 3 groups give 96 / 6 = 16; over 100 groups, 96 / 200 rounds down to 0.
  return std::min(cap, total / (2 * static_cast<int64_t>(groups)));
}

}  // namespace

FairShares::FairShares(int64_t total, size_t groups, int64_t cap)
    : total_(std::max<int64_t>(total, 0)),
      cap_(std::clamp<int64_t>(cap, 0, std::max<int64_t>(total, 0))),
      reserve_(ReserveOf(total_, groups, cap_)),
      held_(groups, 0),
      committed_(reserve_ * static_cast<int64_t>(groups)) {}

bool FairShares::TryTake(size_t group, int64_t units) {
  std::lock_guard lock(mu_);
  if (group >= held_.size() || units < 0) {
    return false;
  }
  int64_t before = held_[group];
  int64_t after = before + units;
  if (after > cap_) {
    return false;
  }
  // Units inside the reserve are already counted: with a reserve of 16, going from 10 to 20 adds
  // only 4.
  int64_t committed = committed_ - Committed(before) + Committed(after);
  if (committed > total_) {
    return false;
  }
  held_[group] = after;
  committed_ = committed;
  heldTotal_ += units;
  return true;
}

void FairShares::Release(size_t group, int64_t units) {
  std::lock_guard lock(mu_);
  if (group >= held_.size() || units <= 0) {
    return;
  }
  int64_t before = held_[group];
  // Giving back more than is held stops at zero.
  int64_t after = std::max<int64_t>(0, before - units);
  committed_ += Committed(after) - Committed(before);
  heldTotal_ -= before - after;
  held_[group] = after;
}

int64_t FairShares::Held(size_t group) const {
  std::lock_guard lock(mu_);
  return group < held_.size() ? held_[group] : 0;
}

int64_t FairShares::HeldTotal() const {
  std::lock_guard lock(mu_);
  return heldTotal_;
}

}  // namespace murvane::relayd
