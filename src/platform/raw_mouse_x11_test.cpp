// XiRawMouse on the test's X display, driven by xdotool (relative moves:
// an absolute one warps the pointer, which no device reports): buttons 1 and 3
// are forwarded, others not; motion only while the followed button is
// down, and never more than one motion waiting for the UI thread; nothing
// after forwarding stops; the latest server time is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/raw_mouse.h"

namespace murvane::platform {
namespace {

using namespace std::chrono_literals;
using Kind = RawMouseEvent::Kind;

constexpr const char* kXdotool = "/usr/bin/xdotool";

void xdotool(const std::string& args) {
  const std::string cmd = std::string(kXdotool) + " " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The UI thread's queue, run only when the test says so.
struct queue {
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::vector<RawMouseEvent> seen;

  RawMouse::Post post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu);
      posted.push_back(std::move(fn));
    };
  }
  size_t waiting() {
    std::lock_guard lock(mu);
    return posted.size();
  }
  void run() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(posted);
    }
    for (auto& fn : batch) fn();
  }
  // Waits until n posts wait (bounded), then lets xdotool's later events
  // arrive too.
  bool waitFor(size_t n) {
    for (int i = 0; i < 250 && waiting() < n; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(150ms);
    return waiting() >= n;
  }
};

TEST(XiRawMouse, ForwardsButtonsAndFollowsOnlyAHeldButton) {
  if (std::getenv("DISPLAY") == nullptr || !std::filesystem::exists(kXdotool)) {
    GTEST_SKIP() << "no display or xdotool";
  }
  XiRawMouse raw;
  ASSERT_TRUE(raw.open().has_value());
  EXPECT_TRUE(raw.open().has_value()) << "a second open answers the first";
  queue q;
  raw.forward(
      q.post(), [&](RawMouseEvent e) { q.seen.push_back(e); }, 1);

  // Motion with the button up: nothing at all, not even read.
  xdotool("mousemove_relative -- 5 3 mousemove_relative -- 5 3 mousemove_relative -- 5 3");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(raw.lastEventTime(), 0u);

  // Button down, many moves, the UI thread busy: the press and one motion
  // (motion is selected once the press was read).
  xdotool(
      "mousedown 1 sleep 0.1 mousemove_relative -- 5 3 mousemove_relative -- 5 3 "
      "mousemove_relative -- 5 3 "
      "mousemove_relative -- 5 3");
  ASSERT_TRUE(q.waitFor(2));
  EXPECT_EQ(q.waiting(), 2u);
  q.run();
  ASSERT_EQ(q.seen.size(), 2u);
  EXPECT_EQ(q.seen[0].kind, Kind::press);
  EXPECT_EQ(q.seen[0].button, 1);
  EXPECT_EQ(q.seen[1].kind, Kind::motion);
  // Once it ran, the next move posts again; then the release.
  xdotool("mousemove_relative -- 5 3");
  ASSERT_TRUE(q.waitFor(1));
  xdotool("mouseup 1");
  ASSERT_TRUE(q.waitFor(2));
  q.run();
  ASSERT_EQ(q.seen.size(), 4u);
  EXPECT_EQ(q.seen[2].kind, Kind::motion);
  EXPECT_EQ(q.seen[3].kind, Kind::release);

  // The middle button is not forwarded, the right one is (without motion:
  // the left button is the one followed).
  xdotool("click 2 mousedown 3 sleep 0.1 mousemove_relative -- 5 3 mouseup 3");
  ASSERT_TRUE(q.waitFor(2));
  q.run();
  ASSERT_EQ(q.seen.size(), 6u);
  EXPECT_EQ(q.seen[4].kind, Kind::press);
  EXPECT_EQ(q.seen[4].button, 3);
  EXPECT_EQ(q.seen[5].kind, Kind::release);

  // Forwarding off: nothing more, while the buttons are still read.
  raw.stopForwarding();
  const uint32_t before = raw.lastEventTime();
  EXPECT_GT(before, 0u);
  xdotool("sleep 0.05 mousedown 1 mousemove_relative -- 5 3 mouseup 1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_GT(raw.lastEventTime(), before);

  // A key moves the latest time too, and is never forwarded.
  raw.forward(
      q.post(), [&](RawMouseEvent e) { q.seen.push_back(e); }, 1);
  const uint32_t beforeKey = raw.lastEventTime();
  xdotool("sleep 0.05 key shift");
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(raw.lastEventTime(), beforeKey);
  EXPECT_EQ(q.waiting(), 0u);
}

}  // namespace
}  // namespace murvane::platform
