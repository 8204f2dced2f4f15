/*
 * Implements three thread signals and WaitAny, which blocks on several of them at once. Each
 * signal guards its state with its own mutex and serves two kinds of waiter: threads blocked
 * directly on its condition variable, and Waiter objects that WaitAny has subscribed. A wake-up
 * only tells WaitAny to look again; the signal is actually taken by TryAcquire. Waiters are woken
 * after the signal's mutex is released, from a local list whose shared pointers keep them alive.
 */
#include "core/signals.h"

#include <algorithm>

namespace murvane {
namespace internal {

void Waiter::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Waiter::Wait() {
  std::unique_lock lock(mu_);
  // The flag outlives the notification, so a Wake that comes before Wait is not lost. Several
  // wakes merge into one, which is why the caller must recheck all its signals.
  cv_.wait(lock, [&] { return woken_; });
  woken_ = false;
}

}  // namespace internal

namespace {
void RemoveWaiter(std::vector<std::shared_ptr<internal::Waiter>>& waiters,
                  const std::shared_ptr<internal::Waiter>& w) {
  waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
}
void WakeAll(const std::vector<std::shared_ptr<internal::Waiter>>& waiters) {
  for (const auto& w : waiters) {
    w->Wake();
  }
}
}  // namespace

bool Latch::Fire() {
  std::map<CallbackId, std::function<void()>> callbacks;
  std::vector<std::shared_ptr<internal::Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) {
      return false;
    }
    fired_ = true;
    callbacks.swap(callbacks_);
    waiters.swap(waiters_);
    // Notified under the lock: a waiter may destroy the latch as soon as it
    // sees it fired, so nothing of `this` is touched after the unlock.
    cv_.notify_all();
  }
  WakeAll(waiters);
  // Callbacks run in order of registration and without the mutex, so they may call back into a
  // latch that is still alive.
  for (auto& [id, fn] : callbacks) {
    fn();
  }
  return true;
}

bool Latch::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Latch::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Latch::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

Latch::CallbackId Latch::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, on the caller's thread. Ids start at 1, so 0 never names a stored
  // callback.
  fn();
  return 0;
}

bool Latch::RemoveCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  // False can also mean that Fire has taken the callback and is still running it, so it is no
  // proof that the callback has finished.
  return callbacks_.erase(id) > 0;
}

void Latch::Subscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  if (fired_) {
    w->Wake();
    return;
  }
  waiters_.push_back(w);
}

void Latch::Unsubscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  RemoveWaiter(waiters_, w);
}

uint64_t ChangeSignal::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void ChangeSignal::Notify() {
  std::vector<std::shared_ptr<internal::Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    // Waiters are dropped after one notification. That is enough, because a generation newer than
    // the one seen stays newer.
    waiters.swap(waiters_);
    cv_.notify_all();  // under the lock, as in Latch::Fire
  }
  WakeAll(waiters);
}

bool ChangeSignal::WaitNewerThan(uint64_t seen, Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return generation_ > seen; });
}

void ChangeSignal::Watch::Subscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(signal_.mu_);
  // Checked under the mutex Notify uses, so a change just before subscribing wakes the waiter
  // instead of slipping by.
  if (signal_.generation_ > seen_) {
    w->Wake();
    return;
  }
  signal_.waiters_.push_back(w);
}

void ChangeSignal::Watch::Unsubscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(signal_.mu_);
  RemoveWaiter(signal_.waiters_, w);
}

bool WakeSlot::Post() {
  std::vector<std::shared_ptr<internal::Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (full_) {
      return false;
    }
    full_ = true;
    // Copied, not swapped out as in the other signals: another thread may take the wake-up first,
    // and the losing waiter must still hear of the next post.
    waiters = waiters_;
    cv_.notify_one();  // under the lock, as in Latch::Fire
  }
  WakeAll(waiters);
  return true;
}

bool WakeSlot::TryTake() {
  std::lock_guard lock(mu_);
  bool was_full = full_;
  full_ = false;
  return was_full;
}

bool WakeSlot::TakeFor(Duration d) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [&] { return full_; })) {
    return false;
  }
  full_ = false;
  return true;
}

void WakeSlot::Subscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  if (full_) {
    w->Wake();
  }
  // Registers even when the slot is full, since someone else may empty it before this waiter
  // looks.
  waiters_.push_back(w);
}

void WakeSlot::Unsubscribe(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  RemoveWaiter(waiters_, w);
}

std::optional<size_t> WaitAny(std::initializer_list<Waitable*> signals,
                              std::optional<Duration> timeout, Clock& clock) {
  return WaitAny(std::vector<Waitable*>(signals), timeout, clock);
}

std::optional<size_t> WaitAny(const std::vector<Waitable*>& signals,
                              std::optional<Duration> timeout, Clock& clock) {
  // This first pass makes a zero or negative timeout a plain poll, with no timer or subscription.
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i]->TryAcquire()) {
      return i;
    }
  }
  Latch expired;
  std::shared_ptr<Timer> timer;
  if (timeout) {
    if (*timeout <= Duration::zero()) {
      return std::nullopt;
    }
    timer = clock.AfterFunc(*timeout, [&expired] { expired.Fire(); });
  }
  auto waiter = std::make_shared<internal::Waiter>();
  // Subscribing comes before the scan below, so a signal that becomes ready in between leaves the
  // waiter woken and Wait returns at once.
  for (Waitable* s : signals) {
    s->Subscribe(waiter);
  }
  expired.Subscribe(waiter);
  std::optional<size_t> result;
  for (;;) {
    bool found = false;
    // Stops at the first ready signal, so later ones keep their pending state. Scanning before the
    // expiry check lets a ready signal win over a timeout.
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i]->TryAcquire()) {
        result = i;
        found = true;
        break;
      }
    }
    if (found || expired.Fired()) {
      break;
    }
    waiter->Wait();
  }
  for (Waitable* s : signals) {
    s->Unsubscribe(waiter);
  }
  expired.Unsubscribe(waiter);
  if (timer && !timer->Stop()) {
    // The callback may be running right now and still touch `expired`.
    expired.Wait();
  }
  return result;
}

}  // namespace murvane
