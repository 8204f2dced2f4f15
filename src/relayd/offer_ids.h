// OfferIdMemory: the tunnel offer session ids each group has used in the
// last 10 minutes. An id is forwarded once: the tunnel's keys come from the
// token and the session id alone, so a second offer under the same id
// would reuse AES-GCM nonces.
//
// Each group has a memory of its own, bounded per group: a group that has
// used its whole memory is refused until its ids age out, and no other
// group notices. Above all groups there is only a memory backstop, which
// forgets the oldest ids of any group to take a new one instead of
// refusing it.
//
//   OfferIdMemory used;
//   switch (used.Remember(group, session, now)) {
//     case OfferIdMemory::kReused: return Refuse(w, 409, "SESSION_REUSED", ...);
//     case OfferIdMemory::kGroupFull: return Refuse(w, 429, "BUSY", "too many offers");
//     case OfferIdMemory::kFresh: break;
//   }
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace murvane::relayd {

class OfferIdMemory {
 public:
  static constexpr Duration kMemory = std::chrono::minutes(10);
  static constexpr size_t kPerGroup = 4096;
  static constexpr size_t kBackstop = 1 << 16;

  enum Outcome { kFresh, kReused, kGroupFull };

  explicit OfferIdMemory(size_t perGroup = kPerGroup, size_t backstop = kBackstop)
      : perGroup_(perGroup), backstop_(backstop) {}

  // Records id as used by group at now, unless the group used it within
  // kMemory (kReused) or its memory is full of such ids (kGroupFull).
  [[nodiscard]] Outcome Remember(const std::string& group, const std::string& id, MonoTime now);
  // Forgets ids older than kMemory.
  void Sweep(MonoTime now);
  // Ids remembered, of one group and of all.
  [[nodiscard]] size_t Size(const std::string& group) const;
  [[nodiscard]] size_t Size() const;

 private:
  struct Used {
    std::string group;
    std::string id;
    MonoTime at;
  };
  // Drops the oldest entry of the whole memory; lock held.
  void ForgetOldestLocked();
  void ForgetLocked(const Used& u);

  const size_t perGroup_;
  const size_t backstop_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, MonoTime>> groups_;
  // Every remembered id in the order it was used (now never goes back). An
  // entry whose id was used again later is stale and skipped.
  std::deque<Used> order_;
  size_t size_ = 0;
};

}  // namespace murvane::relayd
