#include "lan/idle_guard.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "core/log.h"

namespace murvane::lan {

// The one thread that handles the ticks and context ends of every guard.
// Timer and context callbacks only queue the guard here, so they never
// block and never run an action on a clock's thread. The thread starts
// with the first guard, on the thread that makes it, never inside a
// callback; when it cannot be started the guard degrades (see NewIdleGuard)
// and the next guard tries again.
class GuardWatcher {
 public:
  static GuardWatcher& Get() {
    static GuardWatcher* watcher = new GuardWatcher();  // lives until exit
    return *watcher;
  }

  // Whether the thread runs, starting it when it does not yet.
  bool EnsureRunning() {
    std::lock_guard lock(mu_);
    if (running_) {
      return true;
    }
    if (startHook_ && !startHook_()) {
      Logf("idle guard: cannot start its watcher thread");
      return false;
    }
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::exception& e) {
      Logf("idle guard: cannot start its watcher thread: {}", e.what());
      return false;
    }
    running_ = true;
    return true;
  }

  void SetStartHook(std::function<bool()> hook) {
    std::lock_guard lock(mu_);
    startHook_ = std::move(hook);
  }

  // Only guards made while the thread ran post here, so it runs.
  void Post(const std::weak_ptr<IdleGuard>& guard, IdleGuard::Event event) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(guard, event);
    }
    cv_.notify_one();
  }

 private:
  GuardWatcher() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto [weak, event] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto guard = weak.lock()) {
        guard->Handle(event);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::weak_ptr<IdleGuard>, IdleGuard::Event>> queue_;
  bool running_ = false;
  std::function<bool()> startHook_;
};

IdleGuard::IdleGuard(Context ctx, transfer::Task task, Duration limit, std::function<void()> action,
                     Clock& clock)
    : ctx_(std::move(ctx)),
      task_(std::move(task)),
      limit_(limit),
      action_(std::move(action)),
      clock_(clock) {}

IdleGuard::~IdleGuard() { Stop(); }

Duration IdleGuard::TickInterval(Duration limit) {
  Duration tick = limit / 5;
  return std::clamp<Duration>(tick, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

void IdleGuard::Watch() {
  std::weak_ptr<IdleGuard> weak = weak_from_this();
  Latch::CallbackId id =
      ctx_.OnDone([weak] { GuardWatcher::Get().Post(weak, Event::kContextDone); });
  std::lock_guard lock(mu_);
  ctxCallback_ = id;
}

void IdleGuard::Start() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::kWaiting) {
    return;
  }
  if (unwatched_) {
    // Nothing could look after this transfer: cut it now rather than let
    // it wait without a limit.
    RunAction();
    End();
    return;
  }
  phase_ = Phase::kMeasuring;
  mark_ = clock_.Monotonic();
  ScheduleTick();
}

void IdleGuard::Stop() {
  Latch::CallbackId id = 0;
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kEnded) {
      return;
    }
    End();
    id = std::exchange(ctxCallback_, 0);
  }
  if (id != 0) {
    ctx_.RemoveOnDone(id);
  }
}

void IdleGuard::End() {
  phase_ = Phase::kEnded;
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

void IdleGuard::RunAction() {
  if (!fired_.exchange(true) && action_) {
    action_();
  }
}

void IdleGuard::ScheduleTick() {
  std::weak_ptr<IdleGuard> weak = weak_from_this();
  timer_ = clock_.AfterFunc(TickInterval(limit_),
                            [weak] { GuardWatcher::Get().Post(weak, Event::kTick); });
}

void IdleGuard::Handle(Event event) {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kEnded) {
    return;
  }
  if (event == Event::kContextDone || !ctx_.Alive()) {
    // Also before Start: a request that ends while waiting is cut.
    RunAction();
    End();
    return;
  }
  if (phase_ != Phase::kMeasuring) {
    return;
  }
  std::string state = task_ ? task_.State() : std::string();
  if (state == transfer::kFailed || state == transfer::kCancelled) {
    RunAction();
    End();
    return;
  }
  bool moved = progress_.exchange(false);
  MonoTime now = clock_.Monotonic();
  if (moved || (task_ && task_.Held())) {
    mark_ = now;
  } else if (now - mark_ >= limit_) {
    RunAction();
    End();
    return;
  }
  ScheduleTick();
}

std::shared_ptr<IdleGuard> NewIdleGuard(const Context& ctx, transfer::Task task, Duration limit,
                                        std::function<void()> action, Clock& clock) {
  auto guard = std::make_shared<IdleGuard>(ctx, std::move(task), limit, std::move(action), clock);
  if (GuardWatcher::Get().EnsureRunning()) {
    guard->Watch();
  } else {
    guard->unwatched_ = true;
  }
  return guard;
}

void SetWatcherStartHookForTesting(std::function<bool()> hook) {
  GuardWatcher::Get().SetStartHook(std::move(hook));
}

}  // namespace murvane::lan
