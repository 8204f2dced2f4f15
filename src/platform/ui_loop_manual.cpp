// ManualUiLoop: the test loop. Wakes and timer fires queue under one mutex;
// run() serves them until quit(), runPending() serves what is due on the
// calling thread. Timers wait on the given clock, so a FakeClock drives
// them; a fire re-arms its timer when the loop serves it.
#include "platform/ui_loop.h"

namespace murvane::platform {

ManualUiLoop::ManualUiLoop(Clock& clock) : clock_(clock) {}

ManualUiLoop::~ManualUiLoop() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : timers_) {
    if (t.clockTimer) t.clockTimer->Stop();
  }
}

void ManualUiLoop::setWakeHandler(std::function<void()> handler) { handler_ = std::move(handler); }

void ManualUiLoop::wake() {
  {
    std::lock_guard lock(mu_);
    wakePending_ = true;
  }
  cv_.notify_all();
}

void ManualUiLoop::bindCurrentThread() { uiThread_ = std::this_thread::get_id(); }

bool ManualUiLoop::onUiThread() const { return uiThread_.load() == std::this_thread::get_id(); }

// One due event served without the lock; false when nothing was due.
bool ManualUiLoop::runOne(std::unique_lock<std::mutex>& lock) {
  if (wakePending_) {
    wakePending_ = false;
    lock.unlock();
    if (handler_) handler_();
    lock.lock();
    return true;
  }
  while (!fired_.empty()) {
    TimerId id = fired_.front();
    fired_.pop_front();
    auto it = timers_.find(id);
    if (it == timers_.end()) {
      continue;  // stopped after it fired
    }
    arm(id);
    auto fire = it->second.fire;
    lock.unlock();
    fire();
    lock.lock();
    return true;
  }
  return false;
}

void ManualUiLoop::run() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!runOne(lock)) {
      cv_.wait(lock, [&] { return quit_ || wakePending_ || !fired_.empty(); });
    }
  }
}

void ManualUiLoop::runPending() {
  bindCurrentThread();
  std::unique_lock lock(mu_);
  while (runOne(lock)) {
  }
}

void ManualUiLoop::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void ManualUiLoop::arm(TimerId id) {
  auto& t = timers_[id];
  t.clockTimer = clock_.AfterFunc(t.period, [this, id] {
    {
      std::lock_guard lock(mu_);
      if (timers_.count(id) == 0) return;
      fired_.push_back(id);
    }
    cv_.notify_all();
  });
}

UiLoop::TimerId ManualUiLoop::startTimer(std::chrono::milliseconds period,
                                         std::function<void()> fire) {
  std::lock_guard lock(mu_);
  TimerId id = nextTimer_++;
  timers_[id] = timer{period, std::move(fire), nullptr};
  arm(id);
  return id;
}

void ManualUiLoop::stopTimer(TimerId id) {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    t = it->second.clockTimer;
    timers_.erase(it);
  }
  if (t) t->Stop();
}

size_t ManualUiLoop::activeTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace murvane::platform
