// The relay client's slot queue: a few jobs at a time, the rest in turn,
// one entry per key, a bound, ended and stale entries dropped, and slots
// lent while a job waits on the user.
#include "relay/slot_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "relay/client.h"
#include "relay/test_env.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Jobs that record their start and then hold until the test lets them end.
class Jobs {
 public:
  SlotQueue::Job Hold(const std::string& name,
                      std::function<void(SlotQueue::Lease&)> whileHeld = nullptr) {
    return [this, name, whileHeld](SlotQueue::Lease& lease) {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      cv_.notify_all();
      if (whileHeld) {
        lock.unlock();
        whileHeld(lease);
        lock.lock();
      }
      cv_.wait(lock, [&] { return released_.count(name) != 0; });
    };
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  // Waits (in real time) until n jobs have started; returns their names.
  std::vector<std::string> Started(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
};

class SlotQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"a", "b", "c", "d", "d2", "e", "f"}) {
      jobs.Release(name);
    }
    wg.Wait();
  }
  // The queue under test; it outlives the jobs (TearDown waits for them).
  SlotQueue& Make(SlotQueue::Limits limits, SlotQueue::StaleFunc onStale = nullptr) {
    queue = std::make_unique<SlotQueue>(
        limits, clock, [this](std::function<void()> fn) { wg.Go(std::move(fn)); },
        std::move(onStale));
    return *queue;
  }

  FakeClock clock;
  Jobs jobs;
  TaskGroup wg;
  std::unique_ptr<SlotQueue> queue;
};

TEST_F(SlotQueueTest, RunsAFewAtATimeAndTheRestInTurnOncePerKey) {
  SlotQueue& q = Make({.slots = 2, .bound = 3});
  auto alive = Context::Background();
  using Added = SlotQueue::Added;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(q.Add(name, alive, jobs.Hold(name)), Added::Queued) << name;
  }
  auto first = jobs.Started(2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
  // Waiting already: one entry, its place kept, the newer job taken.
  EXPECT_EQ(q.Add("d", alive, jobs.Hold("d2")), Added::Merged);
  EXPECT_EQ(q.Add("f", alive, jobs.Hold("f")), Added::Refused);
  EXPECT_EQ(q.Waiting(), 3u);
  // One slot frees at a time: the rest start in their order.
  jobs.Release("b");
  EXPECT_EQ(jobs.Started(3).at(2), "c");
  jobs.Release("a");
  EXPECT_EQ(jobs.Started(4).at(3), "d2");
  jobs.Release("c");
  EXPECT_EQ(jobs.Started(5).at(4), "e");
  EXPECT_EQ(q.Waiting(), 0u);
}

TEST_F(SlotQueueTest, EntriesWhoseContextEndedAreDroppedAndMakeRoom) {
  SlotQueue& q = Make({.slots = 1, .bound = 2});
  auto [session, endSession] = WithCancel(Context::Background());
  ASSERT_EQ(q.Add("a", Context::Background(), jobs.Hold("a")), SlotQueue::Added::Queued);
  ASSERT_EQ(jobs.Started(1).size(), 1u);
  ASSERT_EQ(q.Add("b", session, jobs.Hold("b")), SlotQueue::Added::Queued);
  ASSERT_EQ(q.Add("c", session, jobs.Hold("c")), SlotQueue::Added::Queued);
  endSession();
  // Full of ended entries: they go, and the new one is taken.
  EXPECT_EQ(q.Add("d", Context::Background(), jobs.Hold("d")), SlotQueue::Added::Queued);
  EXPECT_EQ(q.Waiting(), 1u);
  jobs.Release("a");
  EXPECT_EQ(jobs.Started(2), (std::vector<std::string>{"a", "d"}));
}

TEST_F(SlotQueueTest, AnEntryThatWaitedTooLongIsDroppedAndTold) {
  std::vector<std::string> stale;
  std::mutex mu;
  SlotQueue& q = Make({.slots = 1, .bound = 4, .maxWait = 10s}, [&](const std::string& key) {
    std::lock_guard lock(mu);
    stale.push_back(key);
  });
  auto alive = Context::Background();
  ASSERT_EQ(q.Add("a", alive, jobs.Hold("a")), SlotQueue::Added::Queued);
  ASSERT_EQ(jobs.Started(1).size(), 1u);
  ASSERT_EQ(q.Add("b", alive, jobs.Hold("b")), SlotQueue::Added::Queued);
  clock.Advance(6s);
  ASSERT_EQ(q.Add("c", alive, jobs.Hold("c")), SlotQueue::Added::Queued);
  clock.Advance(5s);  // b waited 11 s, c 5 s
  jobs.Release("a");
  EXPECT_EQ(jobs.Started(2), (std::vector<std::string>{"a", "c"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(stale, std::vector<std::string>{"b"});
}

TEST_F(SlotQueueTest, AJobWaitingOnTheUserLendsItsSlot) {
  SlotQueue& q = Make({.slots = 1, .bound = 4});
  auto alive = Context::Background();
  std::promise<void> retry;
  std::shared_future<void> retried = retry.get_future().share();
  std::atomic<bool> goingOn{false};
  ASSERT_EQ(q.Add("a", alive,
                  jobs.Hold("a",
                            [&](SlotQueue::Lease& lease) {
                              lease.Idle();  // failed: waits for the user's retry
                              retried.wait();
                              lease.Busy();
                              goingOn = true;
                            })),
            SlotQueue::Added::Queued);
  ASSERT_EQ(q.Add("b", alive, jobs.Hold("b")), SlotQueue::Added::Queued);
  EXPECT_EQ(jobs.Started(2), (std::vector<std::string>{"a", "b"}));
  // The user retried: a goes on at once, past the limit.
  retry.set_value();
  ASSERT_TRUE(Eventually([&] { return goingOn.load(); }));
  EXPECT_EQ(q.Running(), 2);
  ASSERT_EQ(q.Add("c", alive, jobs.Hold("c")), SlotQueue::Added::Queued);
  jobs.Release("b");
  ASSERT_TRUE(Eventually([&] { return q.Running() == 1; }));
  EXPECT_EQ(q.Waiting(), 1u);
  jobs.Release("a");
  EXPECT_EQ(jobs.Started(3).back(), "c");
}

}  // namespace
}  // namespace murvane::relay
