#include "lan/idle_guard.h"

#include <algorithm>
#include <utility>

namespace murvane::lan {

IdleGuard::IdleGuard(Context ctx, transfer::Task task, Duration limit, std::function<void()> action,
                     Clock& clock)
    : ctx_(std::move(ctx)),
      task_(std::move(task)),
      limit_(limit),
      action_(std::move(action)),
      clock_(clock) {
  watcher_ = std::thread([this] { Watch(); });
}

IdleGuard::~IdleGuard() { Stop(); }

Duration IdleGuard::TickInterval(Duration limit) {
  Duration tick = limit / 5;
  return std::clamp<Duration>(tick, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

void IdleGuard::Start() { start_.Fire(); }

void IdleGuard::Stop() {
  std::call_once(stopOnce_, [this] {
    done_.Fire();
    if (watcher_.joinable()) {
      watcher_.join();
    }
  });
}

void IdleGuard::RunAction() {
  if (!fired_.exchange(true) && action_) {
    action_();
  }
}

void IdleGuard::ScheduleTick() {
  std::weak_ptr<WakeSlot> slot = tick_;
  auto timer = clock_.AfterFunc(TickInterval(limit_), [slot] {
    if (auto s = slot.lock()) {
      s->Post();
    }
  });
  std::lock_guard<std::mutex> lock(timerMu_);
  timer_ = std::move(timer);
}

void IdleGuard::Watch() {
  // A stop that came with (or before) the start wins: the guard ends without
  // its action.
  auto first = WaitAny({&done_, &start_, &ctx_.Done()});
  if (first == 0u) {
    return;
  }
  if (first == 2u) {
    RunAction();
    return;
  }
  MonoTime mark = clock_.Monotonic();
  ScheduleTick();
  for (;;) {
    auto which = WaitAny({&ctx_.Done(), &done_, tick_.get()});
    if (which == 0u) {
      RunAction();
      break;
    }
    if (which == 1u) {
      break;
    }
    std::string state = task_ ? task_.State() : std::string();
    if (state == transfer::kFailed || state == transfer::kCancelled) {
      RunAction();
      break;
    }
    bool moved = progress_.exchange(false);
    MonoTime now = clock_.Monotonic();
    if (moved || (task_ && task_.Held())) {
      mark = now;
    } else if (now - mark >= limit_) {
      RunAction();
      break;
    }
    ScheduleTick();
  }
  std::lock_guard<std::mutex> lock(timerMu_);
  if (timer_) {
    timer_->Stop();
  }
}

std::shared_ptr<IdleGuard> NewIdleGuard(const Context& ctx, transfer::Task task, Duration limit,
                                        std::function<void()> action, Clock& clock) {
  return std::make_shared<IdleGuard>(ctx, std::move(task), limit, std::move(action), clock);
}

}  // namespace murvane::lan
