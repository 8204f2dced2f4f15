// Signals for coordinating threads, and waiting on several at once.
//
// - Latch: fires once; every later waiter sees it at once.
// - ChangeSignal: a broadcast; Notify wakes everyone waiting on the current
//   generation. Waiters remember a generation and wait for a newer one.
// - WakeSlot: holds at most one wake-up; Post never blocks (a second post is
//   dropped) and one waiter takes it. A shared_ptr to a slot is a fine
//   ownership token: compare the pointers.
//
//   Latch stop;
//   WakeSlot work;
//   switch (WaitAny({&stop, &work}, std::chrono::milliseconds(450))) { ... }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace murvane {

namespace internal {
// One blocked WaitAny call; signals wake it.
class Waiter {
 public:
  void Wake();
  // Waits until woken; returns after Wake or at once if it was already woken.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};
}  // namespace internal

// Something WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Takes the signal when it is ready (a slot is emptied, a latch stays
  // fired); true when it was ready.
  virtual bool TryAcquire() = 0;
  // Registers w to be woken when the signal may have become ready.
  virtual void Subscribe(const std::shared_ptr<internal::Waiter>& w) = 0;
  virtual void Unsubscribe(const std::shared_ptr<internal::Waiter>& w) = 0;
};

// Fires once. Callbacks registered with OnFire run on the firing thread (or at
// once, on the registering thread, when already fired).
class Latch final : public Waitable {
 public:
  using CallbackId = uint64_t;

  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Fires; true when this call fired it.
  bool Fire();
  [[nodiscard]] bool Fired() const;
  // Blocks until fired.
  void Wait() const;
  // Blocks up to d of real time; true when fired.
  bool WaitFor(Duration d) const;

  // Runs fn when fired. The id removes it again; 0 when fn already ran.
  CallbackId OnFire(std::function<void()> fn);
  // Removes a callback; true when it had not run yet.
  bool RemoveCallback(CallbackId id);

  bool TryAcquire() override { return Fired(); }
  void Subscribe(const std::shared_ptr<internal::Waiter>& w) override;
  void Unsubscribe(const std::shared_ptr<internal::Waiter>& w) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  CallbackId next_id_ = 1;
  // By id, which is also the order of registration: a context with many
  // children removes theirs without a scan.
  std::map<CallbackId, std::function<void()>> callbacks_;
  std::vector<std::shared_ptr<internal::Waiter>> waiters_;
};

// A broadcast change signal with generations.
class ChangeSignal {
 public:
  ChangeSignal() = default;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  [[nodiscard]] uint64_t Generation() const;
  // Starts a new generation and wakes every waiter of the old one.
  void Notify();
  // Blocks up to d of real time for a generation newer than seen; true when
  // there is one.
  bool WaitNewerThan(uint64_t seen, Duration d) const;

  // A Waitable that is ready once the generation is newer than seen.
  class Watch final : public Waitable {
   public:
    Watch(ChangeSignal& signal, uint64_t seen) : signal_(signal), seen_(seen) {}
    bool TryAcquire() override { return signal_.Generation() > seen_; }
    void Subscribe(const std::shared_ptr<internal::Waiter>& w) override;
    void Unsubscribe(const std::shared_ptr<internal::Waiter>& w) override;

   private:
    ChangeSignal& signal_;
    uint64_t seen_;
  };
  [[nodiscard]] Watch NewerThan(uint64_t seen) { return Watch(*this, seen); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t generation_ = 0;
  std::vector<std::shared_ptr<internal::Waiter>> waiters_;
};

// Holds at most one pending wake-up.
class WakeSlot final : public Waitable {
 public:
  WakeSlot() = default;
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Leaves a wake-up without waiting; false when one was already pending.
  bool Post();
  // Takes the pending wake-up; false when there was none.
  bool TryTake();
  // Blocks up to d of real time for a wake-up and takes it.
  bool TakeFor(Duration d);

  bool TryAcquire() override { return TryTake(); }
  void Subscribe(const std::shared_ptr<internal::Waiter>& w) override;
  void Unsubscribe(const std::shared_ptr<internal::Waiter>& w) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  std::vector<std::shared_ptr<internal::Waiter>> waiters_;
};

// Waits until one of the signals is ready and takes it; returns its index.
// The first ready signal in list order wins. Returns std::nullopt when the
// timeout (measured on clock; none when nullopt) passes first.
std::optional<size_t> WaitAny(std::initializer_list<Waitable*> signals,
                              std::optional<Duration> timeout = std::nullopt,
                              Clock& clock = SystemClock());
std::optional<size_t> WaitAny(const std::vector<Waitable*>& signals,
                              std::optional<Duration> timeout = std::nullopt,
                              Clock& clock = SystemClock());

}  // namespace murvane
