// IdleGuard: a watchdog beside a transfer that runs an action when the
// transfer makes no progress for a given time, when its task fails or is
// cancelled, or when its context ends. Time while the task is held (paused,
// with the pause still confirmed) does not count. The LAN server uses it to
// cut the reads of a request body whose sender went silent.
//
// Every guard of the process is looked after by one watcher thread: a
// guard's ticks are timers on its clock that only hand the guard to that
// thread, so a thousand bodies in flight cost no thread each. The thread is
// started by the first guard made, on its maker's thread; when the system
// refuses it, that guard runs its action at Start (the transfer is cut and
// answered rather than left unwatched) and the next guard tries again.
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

#include "core/clock.h"
#include "core/context.h"
#include "core/signals.h"
#include "transfer/task.h"

namespace murvane::lan {

class IdleGuard : public std::enable_shared_from_this<IdleGuard> {
 public:
  IdleGuard(Context ctx, transfer::Task task, Duration limit, std::function<void()> action,
            Clock& clock);
  ~IdleGuard();
  IdleGuard(const IdleGuard&) = delete;
  IdleGuard& operator=(const IdleGuard&) = delete;

  // Begins measuring; later calls do nothing.
  void Start();
  // Ends the guard; waits while the watcher is looking at it, so no action
  // runs after it returns. Further calls do nothing.
  void Stop();
  // Called by the reader whenever a read returned bytes.
  void MarkProgress() { progress_.store(true, std::memory_order_relaxed); }
  // Whether the action has run.
  [[nodiscard]] bool Fired() const { return fired_.load(); }

  // The watcher's tick: a fifth of the limit, between 1 ms and 1 s.
  [[nodiscard]] static Duration TickInterval(Duration limit);

 private:
  friend class GuardWatcher;
  friend std::shared_ptr<IdleGuard> NewIdleGuard(const Context&, transfer::Task, Duration,
                                                 std::function<void()>, Clock&);
  enum class Phase { kWaiting, kMeasuring, kEnded };
  enum class Event { kTick, kContextDone };

  void Watch();              // registers with the context (once shared)
  void Handle(Event event);  // on the watcher thread
  void ScheduleTick();       // under mu_
  void End();                // under mu_
  void RunAction();          // under mu_

  Context ctx_;
  transfer::Task task_;
  Duration limit_;
  std::function<void()> action_;
  Clock& clock_;
  std::atomic<bool> progress_{false};
  std::atomic<bool> fired_{false};
  bool unwatched_ = false;  // no watcher thread could be started for it

  std::mutex mu_;  // held while the watcher handles this guard
  Phase phase_ = Phase::kWaiting;
  MonoTime mark_{};
  std::shared_ptr<Timer> timer_;
  Latch::CallbackId ctxCallback_ = 0;
};

// Makes a guard; it watches the context at once and starts measuring on
// Start. clock defaults to the system clock.
[[nodiscard]] std::shared_ptr<IdleGuard> NewIdleGuard(const Context& ctx, transfer::Task task,
                                                      Duration limit, std::function<void()> action,
                                                      Clock& clock = SystemClock());

// Tests: asked before the watcher thread is started; false makes that start
// fail as if the system had refused the thread.
void SetWatcherStartHookForTesting(std::function<bool()> hook);

}  // namespace murvane::lan
