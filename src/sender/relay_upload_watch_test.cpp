#include "sender/relay_upload_watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace murvane::sender {
namespace {

using std::chrono::seconds;

// The watch's queries and deliveries as the stream would see them. A query
// either answers at once with next = after + 1, or (held) waits for its
// context's end, as a held query at a relay whose receiver does not move.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;
  std::vector<int64_t> afters;
  std::deque<Result<relayReply>> delivered;
  std::atomic<bool> hold{false};
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};

  heldStatusWatch::Query Query() {
    return [this](const Context& ctx, int64_t after) -> Result<relayReply> {
      const int now = ++running;
      mostRunning = std::max(mostRunning.load(), now);
      {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
        afters.push_back(after);
      }
      cv.notify_all();
      Result<relayReply> r = relayReply{.ok = true, .next = after + 1};
      if (hold) {
        (void)ctx.Done().WaitFor(seconds(30));
        r = Fail(ctx.Err().value_or(Error("held query not ended")));
      }
      --running;
      return r;
    };
  }
  heldStatusWatch::Deliver Deliver() {
    return [this](Result<relayReply> r) {
      {
        std::lock_guard lock(mu);
        delivered.push_back(std::move(r));
      }
      cv.notify_all();
    };
  }
  // The next delivery, waited for (bounded).
  std::optional<Result<relayReply>> Next() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, seconds(20), [this] { return !delivered.empty(); })) {
      return std::nullopt;
    }
    auto r = std::move(delivered.front());
    delivered.pop_front();
    return r;
  }
  bool WaitQueries(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(20), [&] { return afters.size() >= n; });
  }
};

TEST(HeldStatusWatchTest, EveryQueryRunsOnTheWatchsOneThreadNamingTheAskedPosition) {
  Recorder rec;
  heldStatusWatch watch(Context::Background(), rec.Query(), rec.Deliver());
  const std::vector<int64_t> positions = {0, 1, 5, 5, 17, 40};
  for (int64_t p : positions) {
    ASSERT_TRUE(watch.Ask(p));
    auto r = rec.Next();
    ASSERT_TRUE(r.has_value()) << "no answer after " << p;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->next, p + 1);
  }
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.afters, positions);
  EXPECT_EQ(std::set<std::thread::id>(rec.threads.begin(), rec.threads.end()).size(), 1u);
  EXPECT_NE(rec.threads.front(), std::this_thread::get_id());
  EXPECT_EQ(rec.mostRunning.load(), 1);
}

// A held query ends with the watch, whether the stream stops it or its
// context ends; the ended query is delivered as a failure, the watch asks
// no more, and a watch ended while idle refuses the next ask.
TEST(HeldStatusWatchTest, AHeldQueryEndsWithItsStopOrItsContext) {
  for (const bool byContext : {false, true}) {
    SCOPED_TRACE(byContext ? "context ended" : "stopped");
    Recorder rec;
    rec.hold = true;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto watch = std::make_unique<heldStatusWatch>(ctx, rec.Query(), rec.Deliver());
    ASSERT_TRUE(watch->Ask(3));
    ASSERT_TRUE(rec.WaitQueries(1));
    if (byContext) {
      cancel();
    } else {
      watch->Stop();
    }
    auto r = rec.Next();
    ASSERT_TRUE(r.has_value()) << "the held query did not end";
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().Is(ErrContextCanceled));
    EXPECT_FALSE(watch->Ask(4));
    watch.reset();  // joins
    EXPECT_EQ(rec.afters.size(), 1u);
    cancel();
  }
}

TEST(HeldStatusWatchTest, AnIdleWatchEndsWithItsContextAndAFailedQueryEndsTheWatch) {
  {
    Recorder rec;
    auto [ctx, cancel] = WithCancel(Context::Background());
    heldStatusWatch watch(ctx, rec.Query(), rec.Deliver());
    cancel();
    // The thread sees the end on its own; an ask that comes before is
    // still answered.
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i) {
      if (!watch.Ask(0)) {
        refused = true;
      } else {
        ASSERT_TRUE(rec.Next().has_value());
      }
    }
    EXPECT_TRUE(refused);
  }
  {
    Recorder rec;
    heldStatusWatch watch(
        Context::Background(),
        [&](const Context& c, int64_t after) -> Result<relayReply> {
          (void)rec.Query()(c, after);
          return Fail(Error("relay down"));
        },
        rec.Deliver());
    ASSERT_TRUE(watch.Ask(2));
    auto r = rec.Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(watch.Ask(3));
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.afters, std::vector<int64_t>{2});
  }
}

}  // namespace
}  // namespace murvane::sender
