// An injectable clock with timers.
//
// Code reads the time and schedules timers through a Clock so that tests can
// replace real time with a FakeClock and run 15-second batches or day-long
// expiries in microseconds. Timer callbacks run on the clock's timer thread
// (SystemClock) or on the thread that advances a FakeClock: they must only
// signal or hand work to an executor, never block.
//
//   auto timer = clock.AfterFunc(std::chrono::seconds(15), [&] { flush.Fire(); });
//   timer->Stop();   // true when it had not fired yet
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace murvane {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A scheduled callback. Destroying the handle does not cancel it; Stop does.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the timer; true when this call stopped it before it fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (Unix epoch based).
  [[nodiscard]] virtual WallTime Now() const = 0;
  // Monotonic time for deadlines and intervals.
  [[nodiscard]] virtual MonoTime Monotonic() const = 0;
  // Runs fn once after d (at once when d <= 0, still on the timer's thread).
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock; its timers run on one process-wide timer thread.
Clock& SystemClock();

// Unix time helpers.
[[nodiscard]] int64_t UnixSeconds(WallTime t);
[[nodiscard]] int64_t UnixMillis(WallTime t);
[[nodiscard]] int64_t UnixNanos(WallTime t);
[[nodiscard]] WallTime FromUnixMillis(int64_t ms);

// A clock that only moves when told to. Timers due at or before the new time
// run, in due order, on the thread that calls Advance or Set.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  [[nodiscard]] WallTime Now() const override;
  [[nodiscard]] MonoTime Monotonic() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves both the wall and the monotonic time forward by d.
  void Advance(Duration d);
  // Number of timers scheduled and not yet fired or stopped.
  [[nodiscard]] size_t PendingTimers() const;
  // Blocks (in real time, up to real_timeout) until at least n timers are
  // pending; lets a test advance only once the code under test is waiting.
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 private:
  class FakeTimer;
  struct Entry {
    std::function<void()> fn;
    std::shared_ptr<FakeTimer> timer;
  };
  bool StopTimer(uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Duration elapsed_{0};
  WallTime wall_start_;
  MonoTime mono_start_;
  uint64_t next_id_ = 1;
  // Keyed by (due, id) so equal due times run in scheduling order.
  std::map<std::pair<Duration, uint64_t>, Entry> timers_;
  std::shared_ptr<bool> alive_;
};

}  // namespace murvane
