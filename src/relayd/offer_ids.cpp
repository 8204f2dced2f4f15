/*
 * Decides whether an offer id is new, using two views of the same ids under one mutex: a map per
 * group for lookup and one queue in order of use for ageing. Remember adds to both, and forgetting
 * works from the front of the queue, which may hold stale entries that size_ does not count.
 */
#include "relayd/offer_ids.h"

namespace murvane::relayd {

OfferIdMemory::Outcome OfferIdMemory::Remember(const std::string& group, const std::string& id,
                                               MonoTime now) {
  std::lock_guard lock(mu_);
  auto* ids = &groups_[group];
  auto it = ids->find(id);
  if (it != ids->end() && now - it->second < kMemory) {
    return kReused;
  }
  if (it != ids->end()) {
    // size_ stays as it is, since the map still has one entry for the id; the old queue entry goes
    // stale.
    it->second = now;  // aged out but not swept yet: used anew
  } else {
    if (ids->size() >= perGroup_) {
      // Ids that aged out since the last sweep make room first.
      while (!order_.empty() && now - order_.front().at >= kMemory) {
        ForgetLocked(order_.front());
        order_.pop_front();
      }
      if (ids->size() >= perGroup_) {
        return kGroupFull;
      }
    }
    // With limits of 8 per group and 12 in all, 8 ids of one group and 4 of another fill the
    // memory, and the next new id drops the oldest.
    while (size_ >= backstop_ && !order_.empty()) {
      ForgetOldestLocked();
    }
    ids = &groups_[group];
    (*ids)[id] = now;
    ++size_;
  }
  order_.push_back({group, id, now});
  return kFresh;
}

void OfferIdMemory::ForgetLocked(const Used& u) {
  auto g = groups_.find(u.group);
  if (g == groups_.end()) {
    return;
  }
  auto it = g->second.find(u.id);
  // A later use of the same id has its own entry further on.
  if (it != g->second.end() && it->second == u.at) {
    g->second.erase(it);
    --size_;
  }
}

void OfferIdMemory::ForgetOldestLocked() {
  while (!order_.empty()) {
    // Stale entries leave size_ unchanged, so the loop pops on until one id has really gone.
    size_t before = size_;
    ForgetLocked(order_.front());
    order_.pop_front();
    if (size_ < before) {
      return;
    }
  }
}

void OfferIdMemory::Sweep(MonoTime now) {
  std::lock_guard lock(mu_);
  // The front is the oldest use, so the first entry still in time ends the walk.
  while (!order_.empty() && now - order_.front().at >= kMemory) {
    ForgetLocked(order_.front());
    order_.pop_front();
  }
  for (auto g = groups_.begin(); g != groups_.end();) {
    g = g->second.empty() ? groups_.erase(g) : std::next(g);
  }
}

size_t OfferIdMemory::Size(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto g = groups_.find(group);
  return g == groups_.end() ? 0 : g->second.size();
}

size_t OfferIdMemory::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace murvane::relayd
