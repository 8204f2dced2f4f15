#include "lan/idle_guard.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

namespace murvane::lan {

// The one thread that handles the ticks and context ends of every guard.
// Timer and context callbacks only queue the guard here, so they never
// block and never run an action on a clock's thread.
class GuardWatcher {
 public:
  static GuardWatcher& Get() {
    static GuardWatcher* watcher = new GuardWatcher();  // lives until exit
    return *watcher;
  }

  void Post(const std::weak_ptr<IdleGuard>& guard, IdleGuard::Event event) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(guard, event);
    }
    cv_.notify_one();
  }

 private:
  GuardWatcher() {
    std::thread([this] { Loop(); }).detach();
  }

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
  guard->Watch();
  return guard;
}

}  // namespace murvane::lan
