/*
 * Checks with real threads that a queued writer goes ahead of later readers and that a writer
 * shares the lock with nobody.
 */
#include "config/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace murvane::config {
namespace {

// Spins (without timing anything) until cond holds or a generous deadline.
template <typename Cond>
bool Eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST(RwLock, WaitingWriterHoldsOffNewReaders) {
  RwLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared());  // readers share while no writer waits
  lock.unlock_shared();
  // The first shared hold is still in place, so readers_ is 1 and an exclusive attempt has to
  // fail.
  EXPECT_FALSE(lock.try_lock());

  std::atomic<int> order{0};
  std::atomic<int> writer_at{0};
  std::atomic<int> reader_at{0};
  std::thread writer([&] {
    lock.lock();
    writer_at = ++order;
    lock.unlock();
  });
  // The writer is queued once a new reader is refused.
  const bool queued = Eventually([&] {
    // This succeeds until the writer has raised writers_waiting_, so the extra hold is given back
    // before the next try; kept, it would block the writer for good.
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      return false;
    }
    return true;
  });
  EXPECT_TRUE(queued);
  // A reader arriving now queues behind the writer.
  std::thread reader([&] {
    std::shared_lock r(lock);
    reader_at = ++order;
  });
  // Whether the reader starts before or after this, the waiting or active writer holds it back.
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(reader_at.load(), 2);
}

TEST(RwLock, ExclusiveAgainstEveryone) {
  RwLock lock;
  int counter = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock w(lock);
        int v = counter;
        counter = v + 1;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock r(lock);
        int a = counter;
        std::this_thread::yield();
        // A writer slipping in during the yield would change counter between the two reads.
        if (counter != a) torn = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four writers add 2000 each; a lost update would leave less.
  EXPECT_EQ(counter, 8000);
  EXPECT_FALSE(torn.load());
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

}  // namespace
}  // namespace murvane::config
