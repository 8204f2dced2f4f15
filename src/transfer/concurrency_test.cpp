#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "transfer/task.h"
#include "transfer/test_support.h"

namespace murvane::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RegistryFixture;

class ConcurrencyTest : public RegistryFixture {};

// Registration, progress, local and peer commands, waits, completion,
// failures and every kind of view, all at once. Run under ThreadSanitizer
// this must report no race; everywhere it must end (no deadlock).
TEST_F(ConcurrencyTest, EverythingAtOnce) {
  constexpr int kWorkers = 8;
  constexpr int kRounds = 150;
  auto [stopCtx, stop] = WithCancel(Context::Background());
  std::atomic<int> sent{0};
  std::atomic<int> observed{0};
  std::atomic<bool> lockHeldInCallback{false};
  reg.OnSent([&](const View&) {
    lockHeldInCallback = lockHeldInCallback || reg.LockHeldByThisThreadForTesting();
    ++sent;
  });
  auto started = std::make_shared<Latch>();
  started->OnFire(
      [&] { lockHeldInCallback = lockHeldInCallback || reg.LockHeldByThisThreadForTesting(); });
  std::atomic<bool> workersDone{false};

  auto worker = [&, ctx = stopCtx](int w) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string batch = "b" + std::to_string(w % 3);
      const bool sending = (w + i) % 2 == 0;
      Task t = reg.BeginForPeer(batch, i % 7, 7, "item", "Phone", 1000, sending,
                                "peer-" + std::to_string(w % 2), "me");
      t.Route(i % 3 == 0 ? "lan" : "stream");
      t.RetryCleanup(
          [&] { lockHeldInCallback = lockHeldInCallback || reg.LockHeldByThisThreadForTesting(); });
      t.NotifyUpload(started);
      t.ObserveReconnect([&](bool) {
        lockHeldInCallback = lockHeldInCallback || reg.LockHeldByThisThreadForTesting();
        ++observed;
      });
      // A command over an ID that gained a second task in the meantime skips
      // it, so a pause may outlive the controller's resume: waits give up
      // after a second of the viewer's fake time.
      auto [limited, release] = WithTimeout(WithClock(ctx, clock), 1s);
      auto [bound, cancel] = t.Bind(limited);
      auto reader = t.Reader(bound, [](std::span<uint8_t> buf) -> ReadResult {
        return {buf.size(), std::nullopt};
      });
      std::vector<uint8_t> buf(64);
      (void)reader.Read(buf);
      t.ReportReconnect(true);
      (void)t.Control("paused");
      t.Note("正在重连");
      (void)t.Control("running");
      t.ReportReconnect(false);
      (void)t.Wait(bound);
      t.Add(100);
      (void)t.View();
      (void)t.Held();
      switch (i % 4) {
        case 0:
          t.FinishUpload({});
          break;
        case 1:
          t.Finish(true);
          break;
        case 2:
          t.Fail("x", [this, batch, i] { (void)Send(batch + "-retry", i); });
          break;
        case 3:
          (void)t.Control("cancelled");
          break;
      }
      t.Release();
      cancel();
      release();
    }
  };

  auto controller = [&] {
    std::vector<std::string> ids;
    for (int b = 0; b < 3; ++b) {
      for (int i = 0; i < 7; ++i) {
        ids.push_back("b" + std::to_string(b) + ":" + std::to_string(i));
      }
    }
    bool whole = false;
    while (!workersDone.load()) {
      (void)reg.Apply(ids, "paused", whole);
      (void)reg.Apply(ids, "running", whole);
      whole = !whole;
    }
  };

  auto viewer = [&] {
    while (!workersDone.load()) {
      (void)reg.Snapshot();
      (void)reg.TaskbarSnapshot();
      auto ids = reg.FailureIDs();
      if (!ids.empty()) {
        (void)reg.ResolveFailure("b0:2", ids.front(), "retry");
        (void)reg.DismissFailures(ids);
      }
      reg.ExpireFailures(clock.Now() - 1s);
      clock.Advance(10ms);
    }
  };

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back(worker, w);
  }
  std::thread control(controller);
  std::thread view(viewer);
  auto joined = std::async(std::launch::async, [&] {
    for (auto& th : workers) {
      th.join();
    }
  });
  const bool finished = joined.wait_for(120s) == std::future_status::ready;
  if (!finished) {
    stop();  // let blocked waiters go so the test can end and report
  }
  joined.wait();
  workersDone = true;
  control.join();
  view.join();
  executor.WaitIdle();
  EXPECT_TRUE(finished) << "workers were stuck";
  EXPECT_FALSE(lockHeldInCallback.load());
  EXPECT_TRUE(started->Fired());
  EXPECT_GT(sent.load(), 0);
  EXPECT_GT(observed.load(), 0);
}

}  // namespace
}  // namespace murvane::transfer
