// RwLock: a read-write lock that prefers writers. Once a writer waits, new
// readers wait behind it, so a steady stream of readers cannot starve an
// update. It meets the standard SharedMutex requirements, so
// std::unique_lock and std::shared_lock work with it. It is not recursive:
// a thread must not take it shared twice.
//
//   config::RwLock lock;
//   std::shared_lock reading(lock);   // many at once
//   std::unique_lock writing(lock);   // alone; waits for the readers
#pragma once

#include <condition_variable>
#include <mutex>

namespace murvane::config {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  [[nodiscard]] bool try_lock();
  void unlock();

  void lock_shared();
  // Fails at once while a writer holds the lock or waits for it.
  [[nodiscard]] bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // readers holding the lock
  int writers_waiting_ = 0;  // writers blocked in lock()
  bool writer_ = false;      // a writer holds the lock
};

}  // namespace murvane::config
