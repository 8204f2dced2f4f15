// Internals of the task registry shared by the files of this module: the
// task record, the registry core with its lock, and the operations that run
// with the lock held. Not for use outside src/transfer/.
//
//   internal::Locked l(*core);              // takes the registry lock
//   internal::Change(l, *task, "paused", false);
//   // l's destructor releases the lock, then runs what was deferred
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/executor.h"
#include "core/result.h"
#include "core/signals.h"
#include "transfer/task.h"

namespace murvane::transfer::internal {

// The registry lock. It remembers its holder so tests can prove that
// callbacks run without it.
class RegistryMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) {
      return false;
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  [[nodiscard]] bool Held() const {
    return owner_.load(std::memory_order_relaxed) != std::thread::id();
  }
  [[nodiscard]] bool HeldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// A pending local resume on a negotiated LAN task.
struct LanClick {
  std::string local;  // this side's pause identity at the click
  std::string peer;   // the peer's pause identity at the click
  MonoTime until;     // click time + 1.5 s
};

// The wake channel of a LAN control state: at most one pending wake-up, and
// an optional notifier for a loop that runs on an io_context instead of a
// thread of its own. The notifier runs under the registry lock and must only
// post work. The pointer's identity tells which loop or gap control owns the
// state.
struct LanWake {
  WakeSlot slot;
  std::function<void()> notify;

  void Post() {
    slot.Post();
    if (notify) {
      notify();
    }
  }
};

// The LAN control state of a task on the direct LAN route. Its functions run
// under the registry lock and must not take it. The registry's own steps use
// check, stopSend, cancelBatch, cancelGap, stopErr, batchControl,
// wholeCancel, cancelPending, negotiated, inGap and wholePause; the control
// exchange over HTTPS owns the rest.
struct LanControlState {
  std::function<Status()> check;
  std::function<Status()> cancelBatch;
  std::function<Status(bool whole)> stopSend;
  std::optional<Error> stopErr;
  bool batchControl = false;
  bool wholeCancel = false;
  std::function<Status()> cancelGap;
  bool cancelPending = false;
  bool negotiated = false;
  std::string localID;
  std::string peerID;
  std::optional<MonoTime> seen;
  std::optional<LanClick> click;
  std::shared_ptr<LanWake> wake;
  bool inGap = false;
  int64_t wholePause = 0;

  // check absent or passing.
  [[nodiscard]] bool CheckPasses() const { return !check || check().has_value(); }
};

// One task. Every field is guarded by the registry lock.
struct TaskState {
  std::shared_ptr<LanControlState> lan;
  transfer::View v;
  std::string peerID;
  std::string localID;
  std::string groupCommand;
  int64_t lastGroup = 0;
  bool inheritedPause = false;
  bool groupSource = false;
  std::string local{kRunning};
  std::string remote{kRunning};
  // Broadcast by generation: a waiter reads the generation under the lock
  // and waits for a newer one without it.
  std::shared_ptr<ChangeSignal> changed = std::make_shared<ChangeSignal>();
  MonoTime startedMono{};
  MonoTime lastProgress{};
  MonoTime timeSeen{};
  std::optional<MonoTime> lastChange;
  int64_t lastBytes = 0;
  std::optional<CancelFunc> cancel;
  std::function<void()> retry;
  std::function<void()> cleanup;
  bool retrying = false;
  std::function<void(bool)> onReconnect;
  std::shared_ptr<Latch> uploadStarted;
  bool reconnecting = false;
  // Notifiers of loops that run on an io_context: told of every change
  // signal, under the lock; they must only post work.
  std::map<uint64_t, std::function<void()>> changeHooks;
};

using TaskPtr = std::shared_ptr<TaskState>;

struct Core : std::enable_shared_from_this<Core> {
  Core(Clock& c, Executor& e) : clock(c), executor(e) {}

  Clock& clock;
  Executor& executor;
  RegistryMutex mu;
  // Guarded by mu.
  std::map<std::string, std::vector<TaskPtr>> taskIndex;
  std::function<void(const transfer::View&)> sent;
  int64_t lastCommand = 0;
  uint64_t nextHook = 1;
};

// Holds the registry lock. Work that must run without the lock (firing the
// upload-started latch, starting callbacks on the executor) is deferred and
// runs, in order, right after the lock is released.
class Locked {
 public:
  explicit Locked(Core& c) : core(c), lock_(c.mu) {}
  Locked(Core& c, std::try_to_lock_t t) : core(c), lock_(c.mu, t) {}
  ~Locked() { Release(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  [[nodiscard]] bool owns() const { return lock_.owns_lock(); }
  void Defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }
  // Starts fn on the executor once the lock is released.
  void Go(std::function<void()> fn) {
    Executor* ex = &core.executor;
    Defer([ex, fn = std::move(fn)]() mutable { ex->Go(std::move(fn)); });
  }
  // Releases the lock and runs what was deferred (idempotent).
  void Release() {
    if (lock_.owns_lock()) {
      lock_.unlock();
    }
    auto work = std::move(deferred_);
    deferred_.clear();
    for (auto& fn : work) {
      fn();
    }
  }

  [[nodiscard]] WallTime Now() const { return core.clock.Now(); }
  [[nodiscard]] MonoTime Mono() const { return core.clock.Monotonic(); }

  Core& core;

 private:
  std::unique_lock<RegistryMutex> lock_;
  std::vector<std::function<void()>> deferred_;
};

// Terms.
[[nodiscard]] bool Live(const TaskState& t);
[[nodiscard]] bool Current(const Locked& l, const TaskPtr& t);
[[nodiscard]] bool SameBatch(const TaskState& a, const TaskState& b);
[[nodiscard]] bool RemotePaused(const TaskState& t);
[[nodiscard]] bool WholePaused(const TaskState& t);
[[nodiscard]] bool EndsWithPaused(std::string_view groupCommand);

// Registry (task index, registration, progress, completion, signal).
TaskPtr BeginLocked(Locked& l, const std::string& batch, int64_t index, int64_t total,
                    const std::string& name, const std::string& peer, int64_t size, bool sending,
                    const std::string& peerID, const std::string& localID);
void RouteLocked(Locked& l, TaskState& t, const std::string& route);
void Position(Locked& l, TaskState& t, int64_t n);
void FinishLocked(Locked& l, const TaskPtr& t, bool ok, const transfer::Receipt& r);
void Signal(Locked& l, TaskState& t);
void Remove(Locked& l, const TaskPtr& t);
// Fires and forgets the upload-started latch, after the lock is released.
void FireUploadStarted(Locked& l, TaskState& t);

// Pause, resume and cancel.
void Change(Locked& l, const TaskPtr& t, std::string_view state, bool remote);
[[nodiscard]] Status ApplyLocked(Locked& l, const TaskPtr& t, std::string_view state, bool whole,
                                 std::optional<int64_t>& slot);
void ReleaseGroup(Locked& l, const TaskPtr& t);
void ApplyRemoteGroup(Locked& l, const TaskPtr& t, std::string_view group, bool peerCancelledBatch);
[[nodiscard]] int64_t NextCommand(Locked& l);

// Failures.
void FailLocked(Locked& l, const TaskPtr& t, const std::string& note, std::function<void()> retry);
[[nodiscard]] std::string NewFailureID();

// Views.
[[nodiscard]] transfer::View ViewLocked(const Locked& l, const TaskState& t);

// The LAN control state's steps that the registry's algorithms call.
// LocalAction: true when the control state takes a local change over.
[[nodiscard]] bool LocalAction(Locked& l, const TaskPtr& t, std::string_view state);
// NewPause: a fresh pause identity for this side; a pending click is dropped.
void NewPause(LanControlState& lan);
// PersistLocalGapCancel: a receiver's gap task persists a local cancel before
// it is applied; an error refuses the change.
[[nodiscard]] Status PersistLocalGapCancel(Locked& l, const TaskPtr& t, std::string_view state);

// The control exchange's steps (lan_control_state.cpp).
// 32 lower-case hexadecimal digits.
[[nodiscard]] bool ValidPause(std::string_view s);
// A state of running, paused or cancelled with a pause identity exactly when
// paused, and an empty or valid resume identity.
[[nodiscard]] bool ValidControl(std::string_view state, std::string_view pause,
                                std::string_view resume);
// The peer or a click released this side's pause.
void ReleasePause(Locked& l, const TaskPtr& t);
// The pending click, if it still matches both pause identities and lives.
[[nodiscard]] std::optional<LanClick> TakeClick(Locked& l, LanControlState& lan);
// A valid message from the peer.
void Observe(Locked& l, const TaskPtr& t, std::string_view state, std::string_view pause,
             std::string_view resume);

}  // namespace murvane::transfer::internal
