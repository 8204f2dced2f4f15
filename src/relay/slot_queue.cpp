/*
 * Runs keyed jobs on a limited number of slots and keeps the rest in arrival order. order_ holds
 * the keys in turn and waiting_ their entries, and both change together under mu_. Add stores an
 * entry and calls Pump, which takes entries out under the lock and starts them after letting go of
 * it. A finished job or Lease::Idle calls Release, which frees the slot and pumps again. The tasks
 * hold a pointer to the queue, so it must outlive them.
 */
#include "relay/slot_queue.h"

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace murvane::relay {

void SlotQueue::Lease::Idle() {
  if (held_) {
    held_ = false;
    q_.Release();
  }
}

void SlotQueue::Lease::Busy() {
  if (!held_) {
    held_ = true;
    q_.Take();
  }
}

SlotQueue::SlotQueue(Limits limits, Clock& clock, StartFunc start, StaleFunc onStale)
    : limits_(limits), clock_(clock), start_(std::move(start)), onStale_(std::move(onStale)) {}

SlotQueue::Added SlotQueue::Add(const std::string& key, const Context& alive, Job job) {
  {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.Monotonic();
    if (auto it = waiting_.find(key); it != waiting_.end()) {
      // The wait is counted afresh from now, while the key stays where it was in order_.
      it->second = Entry{.alive = alive, .job = std::move(job), .queued = now};
      return Added::Merged;
    }
    if (waiting_.size() >= limits_.bound) {
      DropEnded();
      if (waiting_.size() >= limits_.bound) {
        return Added::Refused;
      }
    }
    order_.push_back(key);
    waiting_.emplace(key, Entry{.alive = alive, .job = std::move(job), .queued = now});
  }
  Pump();
  return Added::Queued;
}

size_t SlotQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

int SlotQueue::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void SlotQueue::DropEnded() {
  std::erase_if(order_, [&](const std::string& key) {
    auto it = waiting_.find(key);
    if (it->second.alive.Alive()) {
      return false;
    }
    waiting_.erase(it);
    return true;
  });
}

void SlotQueue::Pump() {
  std::vector<std::pair<std::string, Entry>> ready;
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.Monotonic();
    while (running_ < limits_.slots && !order_.empty()) {
      std::string key = std::move(order_.front());
      order_.pop_front();
      auto it = waiting_.find(key);
      Entry entry = std::move(it->second);
      waiting_.erase(it);
      if (!entry.alive.Alive()) {
        continue;
      }
      if (limits_.maxWait > Duration::zero() && now - entry.queued > limits_.maxWait) {
        stale.push_back(std::move(key));
        continue;
      }
      // Counted under the lock, before the task exists, so that a Pump on another thread cannot
      // give the same slot away.
      ++running_;
      ready.emplace_back(std::move(key), std::move(entry));
    }
  }
  for (const std::string& key : stale) {
    if (onStale_) {
      onStale_(key);
    }
  }
  for (size_t i = 0; i < ready.size(); ++i) {
    // Held apart from the task, so that a task that cannot start leaves
    // its job behind.
    auto job = std::make_shared<Job>(std::move(ready[i].second.job));
    try {
      start_([this, job] {
        Lease lease(*this);
        (*job)(lease);
        *job = nullptr;
        // A job that ended while idle has given its slot back already.
        if (lease.held_) {
          Release();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had now: the entries not started go back to the
      // head of the queue, for the next slot that frees or the next arrival.
      ready[i].second.job = std::move(*job);
      std::lock_guard lock(mu_);
      // Walks backwards so that push_front restores the order: with three entries and i at 1,
      // entry 2 goes in first and entry 1 ahead of it. A key added again meanwhile keeps its newer
      // entry.
      for (size_t j = ready.size(); j-- > i;) {
        auto& [key, entry] = ready[j];
        --running_;
        if (waiting_.count(key) == 0) {
          order_.push_front(key);
          waiting_.emplace(key, std::move(entry));
        }
      }
      return;
    }
  }
}

void SlotQueue::Release() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  Pump();
}

void SlotQueue::Take() {
  std::lock_guard lock(mu_);
  ++running_;
}

}  // namespace murvane::relay
