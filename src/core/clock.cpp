/*
 * Supplies real and manually advanced time, with timers kept in maps ordered by due time, then id.
 * Real timers share one process-wide queue whose thread sleeps until the earliest is due; a handle
 * keeps the id and due time that form its queue key. The fake clock derives wall and monotonic
 * time from one elapsed offset. Both remove an entry before calling it and release the mutex for
 * the call, so callbacks may schedule or stop timers themselves.
 */
#include "core/clock.h"

#include <thread>
#include <vector>

namespace murvane {
namespace {

// One thread that runs every SystemClock timer at its due time.
class TimerService {
 public:
  TimerService() : thread_([this] { Loop(); }) {}
  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Schedule(MonoTime due, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(due, id), std::move(fn));
    cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id, MonoTime due) {
    std::lock_guard lock(mu_);
    // False once the loop has taken the entry, even if its callback is still running; this does
    // not wait for it.
    return queue_.erase(std::make_pair(due, id)) > 0;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      MonoTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        // A sooner timer may be added during the wait, so the loop then picks the first entry
        // again.
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<std::pair<MonoTime, uint64_t>, std::function<void()>> queue_;
  // Declared last so the mutex, condition variable and queue exist before the new thread enters
  // Loop.
  std::thread thread_;
};

TimerService& Service() {
  static TimerService* service = new TimerService();  // lives until exit
  return *service;
}

class SystemTimer final : public Timer {
 public:
  SystemTimer(uint64_t id, MonoTime due) : id_(id), due_(due) {}
  bool Stop() override { return Service().Cancel(id_, due_); }

 private:
  uint64_t id_;
  MonoTime due_;
};

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    MonoTime due = std::chrono::steady_clock::now() + d;
    uint64_t id = Service().Schedule(due, std::move(fn));
    return std::make_shared<SystemTimer>(id, due);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

int64_t UnixSeconds(WallTime t) {
  // duration_cast truncates toward zero: 1.9 s gives 1, and -1.5 s gives -1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
WallTime FromUnixMillis(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, std::weak_ptr<bool> alive, uint64_t id)
      : clock_(clock), alive_(std::move(alive)), id_(id) {}
  bool Stop() override {
    // The token expires with the clock, so a handle that outlives it returns false without
    // touching clock_.
    if (alive_.expired()) {
      return false;
    }
    return clock_->StopTimer(id_);
  }

 private:
  FakeClock* clock_;
  std::weak_ptr<bool> alive_;
  uint64_t id_;
};

FakeClock::FakeClock(WallTime start)
    : wall_start_(start),
      mono_start_(std::chrono::steady_clock::now()),
      alive_(std::make_shared<bool>(true)) {}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_start_ + elapsed_;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  auto timer = std::make_shared<FakeTimer>(this, alive_, id);
  // A negative delay counts as zero: the timer is due at the present offset, and Advance(0) runs
  // it.
  Duration due = elapsed_ + (d > Duration::zero() ? d : Duration::zero());
  timers_.emplace(std::make_pair(due, id), Entry{std::move(fn), timer});
  changed_.notify_all();
  return timer;
}

bool FakeClock::StopTimer(uint64_t id) {
  std::lock_guard lock(mu_);
  // The handle knows only the id, the second half of the key, so this scans.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  Duration target = elapsed_ + d;
  for (;;) {
    // The map is read afresh each round, so timers added by a callback also run if due by target:
    // a 10 s timer that rearms itself runs at 10 and 20 during a 25 s advance, which ends at 25.
    auto first = timers_.begin();
    if (first == timers_.end() || first->first.first > target) {
      break;
    }
    // Time moves to each timer's due point before it runs, so a callback
    // that reads the clock sees the moment it was due.
    if (first->first.first > elapsed_) {
      elapsed_ = first->first.first;
    }
    std::function<void()> fn = std::move(first->second.fn);
    timers_.erase(first);
    changed_.notify_all();
    lock.unlock();
    fn();
    lock.lock();
  }
  elapsed_ = target;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  // Each change to the map wakes this to recount; false means the timeout passed with fewer than n
  // pending.
  return changed_.wait_for(lock, real_timeout, [&] { return timers_.size() >= n; });
}

}  // namespace murvane
