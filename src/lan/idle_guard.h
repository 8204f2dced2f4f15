// IdleGuard: a watchdog beside a transfer that runs an action when the
// transfer makes no progress for a given time, when its task fails or is
// cancelled, or when its context ends. Time while the task is held (paused,
// with the pause still confirmed) does not count. The LAN server uses it to
// cut the reads of a request body whose sender went silent.
//
//   auto guard = lan::NewIdleGuard(ctx, task, std::chrono::seconds(120), [&] { req.CutReads(); });
//   guard->Start();
//   ... on every read that returned bytes: guard->MarkProgress(); ...
//   guard->Stop();   // once; no action runs after it returns
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/signals.h"
#include "transfer/task.h"

namespace murvane::lan {

class IdleGuard {
 public:
  IdleGuard(Context ctx, transfer::Task task, Duration limit, std::function<void()> action,
            Clock& clock);
  ~IdleGuard();
  IdleGuard(const IdleGuard&) = delete;
  IdleGuard& operator=(const IdleGuard&) = delete;

  // Begins measuring; later calls do nothing.
  void Start();
  // Ends the watcher and waits for it. Further calls do nothing.
  void Stop();
  // Called by the reader whenever a read returned bytes.
  void MarkProgress() { progress_.store(true, std::memory_order_relaxed); }
  // Whether the action has run.
  [[nodiscard]] bool Fired() const { return fired_.load(); }

  // The watcher's tick: a fifth of the limit, between 1 ms and 1 s.
  [[nodiscard]] static Duration TickInterval(Duration limit);

 private:
  void Watch();
  void RunAction();
  void ScheduleTick();

  Context ctx_;
  transfer::Task task_;
  Duration limit_;
  std::function<void()> action_;
  Clock& clock_;
  std::atomic<bool> progress_{false};
  std::atomic<bool> fired_{false};
  Latch start_;
  Latch done_;
  std::shared_ptr<WakeSlot> tick_ = std::make_shared<WakeSlot>();
  std::mutex timerMu_;
  std::shared_ptr<Timer> timer_;
  std::once_flag stopOnce_;
  std::thread watcher_;
};

// Makes a guard whose watcher starts at once (it waits for Start before it
// measures). clock defaults to the system clock.
[[nodiscard]] std::shared_ptr<IdleGuard> NewIdleGuard(const Context& ctx, transfer::Task task,
                                                      Duration limit, std::function<void()> action,
                                                      Clock& clock = SystemClock());

}  // namespace murvane::lan
