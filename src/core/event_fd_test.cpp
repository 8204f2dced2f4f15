#include "core/event_fd.h"

#include <poll.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.h"

namespace murvane {
namespace {

TEST(EventFd, ASignalWakesAPollOnAnotherThreadAndStaysUntilCleared) {
  auto made = EventFd::Make();
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<EventFd> wake = *made;
  EXPECT_FALSE(wake->Signalled());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto id = ctx.OnDone([wake] { wake->Signal(); });
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  pollfd p{wake->fd(), POLLIN, 0};
  // Bounded, so that a broken signal fails the test instead of hanging it.
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  canceller.join();
  ctx.RemoveOnDone(id);

  EXPECT_TRUE(wake->Signalled());
  wake->Signal();  // twice is still one readable state
  wake->Clear();
  EXPECT_FALSE(wake->Signalled());
  wake->Clear();  // clearing an empty one does not block
  EXPECT_FALSE(wake->Signalled());
}

}  // namespace
}  // namespace murvane
