/*
 * One mutex guards the counters and the flag, while two condition variables keep blocked writers
 * and blocked readers apart, so a release can wake the side that may go next.
 */
#include "config/rw_lock.h"

namespace murvane::config {

void RwLock::lock() {
  std::unique_lock lk(mu_);
  ++writers_waiting_;
  writers_cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool RwLock::try_lock() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ > 0) {
    return false;
  }
  writer_ = true;
  return true;
}

void RwLock::unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  if (writers_waiting_ > 0) {
    // One wake-up is enough, as only one writer can enter; readers would fail their own test while
    // writers_waiting_ is above zero.
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void RwLock::lock_shared() {
  std::unique_lock lk(mu_);
  readers_cv_.wait(lk, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool RwLock::try_lock_shared() {
  std::lock_guard lk(mu_);
  if (writer_ || writers_waiting_ > 0) {
    return false;
  }
  ++readers_;
  return true;
}

void RwLock::unlock_shared() {
  std::lock_guard lk(mu_);
  --readers_;
  if (readers_ == 0 && writers_waiting_ > 0) {
    writers_cv_.notify_one();
  }
}

}  // namespace murvane::config
