// The upload form of the pinned client on a fake clock: the header limit
// counts from the written request, stands still while the task is held, and
// ends with the task.
#include "sender/lan_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "core/executor.h"
#include "sender/internal.h"
#include "sender/sender.h"
#include "standin/standin.h"

namespace murvane::sender {
namespace {

constexpr auto kPath = "/api/v1/lan/push";

class UploadTransportTest : public ::testing::Test {
 public:
  UploadTransportTest() {
    auto started = standin::Server::Start({.clock = &clock});
    EXPECT_TRUE(started);
    peer = std::move(*started);
    s = engineOf(New([] { return config::Config{}; }, nullptr, {.Registry = &registry}));
    client = newPinnedLANClient(s->io(), peer->identity().fingerprint, Duration{0});
    task = registry.BeginForPeer("b_000000000001", 0, 1, "a.bin", "PC", 4, true, "peer", "me");
  }
  Context Ctx() { return WithClock(WithLANTask(Context::Background(), task), clock); }
  std::future<Result<Response>> Push(Context ctx) {
    return std::async(std::launch::async, [this, ctx] {
      net::Request req{.method = "POST", .url = peer->URL(kPath), .body = "data"};
      return client.Do(ctx, std::move(req));
    });
  }
  // Advances to t (from the written request) in 2 s steps, each once the
  // answer's delay and the guard's tick are both waiting.
  void AdvanceTo(int seconds) {
    for (; now_ < seconds; now_ += 2) {
      ASSERT_TRUE(clock.WaitForTimers(2));
      clock.Advance(std::chrono::seconds(2));
    }
  }

  FakeClock clock;
  Executor executor{2};
  transfer::Registry registry{clock, executor};
  std::unique_ptr<standin::Server> peer;
  std::shared_ptr<senderEngine> s;
  HTTPClient client;
  transfer::Task task;
  int now_ = 0;
};

TEST_F(UploadTransportTest, PausedTimeDoesNotCount) {
  peer->Script(kPath, standin::Answer{.body = "stored", .delay = std::chrono::seconds(40)});
  auto pending = Push(Ctx());
  ASSERT_TRUE(peer->WaitForArrivals(kPath, 1));
  AdvanceTo(12);
  ASSERT_TRUE(task.Control("paused"));
  AdvanceTo(32);
  ASSERT_TRUE(task.Control("running"));
  AdvanceTo(38);
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::seconds(2));  // t = 40: the answer
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(*ReadBody(*r, 100), "stored");
}

TEST_F(UploadTransportTest, NoAnswerWithinTheLimitIsADeadline) {
  peer->Script(kPath, standin::Answer{.body = "stored", .delay = std::chrono::seconds(40)});
  auto pending = Push(Ctx());
  ASSERT_TRUE(peer->WaitForArrivals(kPath, 1));
  AdvanceTo(28);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::seconds(2));  // t = 30
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(r.error().Is(ErrContextCanceled)) << r.error().message();
}

TEST_F(UploadTransportTest, SlowBodyDoesNotCount) {
  peer->Script(kPath, standin::Answer{.body = "stored"});
  const int kPieces = 6;  // one every 10 s: a minute on the clock
  std::atomic<int> given{0};
  MonoTime start = clock.Monotonic();
  auto pending = std::async(std::launch::async, [&] {
    net::Request req{.method = "POST", .url = peer->URL(kPath), .content_length = kPieces};
    req.source = [&](std::span<char> buf) -> Result<size_t> {
      int i = given.load();
      if (i == kPieces) {
        return size_t{0};
      }
      while (clock.Monotonic() - start < std::chrono::seconds(10) * i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      buf[0] = 'x';
      given.store(i + 1);
      return size_t{1};
    };
    return client.Do(Ctx(), std::move(req));
  });
  // The connection is up once the first piece is asked for.
  for (int i = 0; i < 5000 && given.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(given.load(), 1);
  for (int i = 0;
       i < 20 && pending.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout;
       ++i) {
    clock.Advance(std::chrono::seconds(10));
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(clock.Monotonic() - start, std::chrono::seconds(50));
  EXPECT_EQ(peer->Log().at(0).bodyBytes, static_cast<uint64_t>(kPieces));
}

TEST_F(UploadTransportTest, CancellingTheTaskEndsTheWait) {
  peer->Script(kPath, standin::Answer{.body = "stored", .delay = std::chrono::seconds(40)});
  // Bound to the task, as a push is: the cancel ends the request at once.
  auto [bound, release] = task.Bind(Ctx());
  auto pending = Push(bound);
  ASSERT_TRUE(peer->WaitForArrivals(kPath, 1));
  ASSERT_TRUE(clock.WaitForTimers(2));
  ASSERT_TRUE(task.Control("cancelled"));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled)) << r.error().message();
  release();

  // Not bound: the guard sees the cancelled task at its next look.
  MonoTime start = clock.Monotonic();
  transfer::Task other =
      registry.BeginForPeer("b_000000000002", 0, 1, "b.bin", "PC", 4, true, "peer", "me");
  auto second = std::async(std::launch::async, [&] {
    net::Request req{.method = "POST", .url = peer->URL(kPath), .body = "data"};
    return client.Do(WithClock(WithLANTask(Context::Background(), other), clock), std::move(req));
  });
  ASSERT_TRUE(peer->WaitForArrivals(kPath, 2));
  ASSERT_TRUE(other.Control("cancelled"));
  // The guard looks every 6 s of a 30 s limit; the answer would come at 40 s.
  for (int i = 0;
       i < 30 && second.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
       ++i) {
    clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(clock.Monotonic() - start, std::chrono::seconds(30));
  auto r2 = second.get();
  ASSERT_FALSE(r2);
}

}  // namespace
}  // namespace murvane::sender
