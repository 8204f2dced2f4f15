// The process-wide registry of transfers and the tasks in it.
//
// Every transfer item, sent or received over any route, is one Task in a
// Registry. The transfer code registers tasks, reports progress, waits while a
// task is paused and finishes or fails it; the user interface takes views and
// snapshots and pauses, resumes, cancels, retries and dismisses; the history
// journal hears of every completed send through the sent callback.
//
//   Task t = DefaultRegistry().BeginForPeer(batch, 0, 1, "a.txt", "Phone", 100, true, peer, me);
//   if (auto st = t.Wait(ctx); !st) return st;   // blocks while paused
//   t.Add(n); ...; t.FinishUpload({.Mode = "lan", .TransferID = id});
//
// The lock rule. One registry lock serialises every field of every task, the
// task index, the sent callback and the command counter; it is held only for
// short work without I/O. Only two kinds of foreign code run under it, by
// design: the functions a LAN control state holds (its check, stop-send,
// batch-cancel and gap-cancel functions) and the cancel functions of contexts
// made by Bind (so callbacks registered on such a context run under it too).
// These must never take the registry lock and may take only locks ordered
// after it: the receipt book's cancel lock or its receipt file lock, in the
// order gap lock -> registry lock -> cancel lock. Everything else runs
// without it: the sent callback, retry and clean-up functions on executor
// threads, the reconnect observer on the reporting thread, and the
// upload-started signal (and so every callback on that latch) after the lock
// is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/executor.h"
#include "core/json.h"
#include "core/result.h"
#include "core/signals.h"

namespace murvane::protocol {
struct TransferMeta;
}

namespace murvane::transfer {

// "传输已取消": the task was cancelled. Compare with Is.
extern const Error ErrCancelled;
// "任务状态已变化，请刷新后再试": a failure action refers to a failure that no
// longer exists.
extern const Error ErrTaskChanged;

// Task states (`local`), and the peer's states (`remote`).
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";

// The route name of the direct LAN route; other route names mean nothing here.
inline constexpr std::string_view kRouteLAN = "lan";

// Delivery receipt of a completed task. HistoryText only travels to the sent
// callback; a task never keeps it.
struct Receipt {
  std::string Mode;
  std::string TransferID;
  bool PeerConfirmed = false;
  std::string HistoryText;
};

// The display record of a task, a copy that may be kept as long as wanted.
struct View {
  transfer::Receipt Receipt;
  std::string ID;
  std::string Batch;
  std::string Name;
  std::string Peer;
  std::string Route;
  std::string State;
  int64_t Index = 0;
  int64_t Total = 0;
  int64_t Size = 0;
  int64_t Bytes = 0;
  int64_t Speed = 0;
  int64_t IdleSeconds = 0;
  bool Sending = false;
  bool RemotePaused = false;
  bool WholePaused = false;
  WallTime Started{};
  std::optional<WallTime> Finished;  // absent until the task ends
  std::string Note;
  std::string Fallback;
  bool Retryable = false;
  std::string FailureID;
};

// The JSON form of a view for the desktop window's task list: the fields in
// order without Receipt, FailureID only when set, times in RFC 3339 with the
// local offset.
[[nodiscard]] OrderedJson ViewJson(const View& v);

// One task in the taskbar's progress.
struct TaskbarSample {
  int Group = 0;  // from 1; equal within one batch, peer, local id and direction
  bool Sending = false;
  bool Done = false;
  bool Paused = false;
  bool Reconnecting = false;
  bool Queued = false;
  bool Gap = false;
  int64_t Size = 0;
  int64_t Bytes = 0;
};

// One read of a byte stream: the count and, when the read ended the stream
// or failed, an error (the inner reader decides how it marks the end).
struct ReadResult {
  size_t n = 0;
  std::optional<Error> err;
};
using ReadFunc = std::function<ReadResult(std::span<uint8_t>)>;

namespace internal {
struct Core;
struct TaskState;
}  // namespace internal

class Task;
class GapControl;
struct ControlClient;
struct ControlRequest;
struct ControlResponse;

// Ends a control loop and returns once it has ended. Never call it with the
// registry lock held or on the client's I/O thread.
using StopFunc = std::function<void()>;

// A reader that waits while its task is held and counts what it reads as the
// task's progress (see Task::Reader).
class TaskReader {
 public:
  TaskReader(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::TaskState> task,
             Context ctx, ReadFunc inner);
  [[nodiscard]] ReadResult Read(std::span<uint8_t> buf);

 private:
  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::TaskState> task_;
  Context ctx_;
  ReadFunc inner_;
};

// A reference to one registered task. A default-constructed Task is absent:
// operations on it do nothing (Wait returns the context's error). Copies
// refer to the same task; == compares identity.
class Task {
 public:
  Task() = default;

  [[nodiscard]] explicit operator bool() const { return task_ != nullptr; }
  friend bool operator==(const Task& a, const Task& b) { return a.task_ == b.task_; }

  // Sets the route; a new route restarts the item's progress from zero.
  void Route(const std::string& route) const;
  // Sets the status text while the task is live.
  void Note(const std::string& text) const;
  // Sets the fallback notice, in any state.
  void Fallback(const std::string& text) const;
  // This side's state: running, paused, cancelled, done or failed ("" when absent).
  [[nodiscard]] std::string State() const;
  // Progress by n bytes (negative allowed), clamped to [0, Size].
  void Add(int64_t n) const;
  // Progress to an absolute count (after a resume or reconciliation).
  void SetBytes(int64_t n) const;
  // A live send fires upload_started once, after the lock is released, when
  // its first bytes are counted or when it completes with a receipt mode; the
  // registry then forgets it. One latch may serve every task of a selection.
  void NotifyUpload(std::shared_ptr<Latch> upload_started) const;
  // Completion without a receipt (receivers). ok false fails the task.
  void Finish(bool ok) const;
  // Successful completion with a receipt (senders).
  void FinishUpload(const transfer::Receipt& r) const;
  // Drops the task from the index unless it is running, paused or cancelled.
  void Release() const;

  // A local pause, resume or cancel; the error of the gap-cancel hook, if it
  // refuses, else nil whether or not anything changed.
  [[nodiscard]] Status Control(const std::string& state) const;
  // Blocks while the task is paused here or by the peer, with no time limit;
  // ErrCancelled once cancelled, "传输已中断" once failed, else the context's
  // error (nil while it lives).
  [[nodiscard]] Status Wait(const Context& ctx) const;
  // Wraps a reader: every read waits first, then counts its bytes.
  [[nodiscard]] TaskReader Reader(const Context& ctx, ReadFunc inner) const;
  // Paused on either side and the last state change or peer report is less
  // than 90 s old.
  [[nodiscard]] bool Held() const;
  // A context that a cancel of the task cancels (at once when it already is).
  [[nodiscard]] std::pair<Context, CancelFunc> Bind(const Context& ctx) const;

  // Fails a live task with a note and an optional retry function.
  void Fail(const std::string& note, std::function<void()> retry) const;
  // Sets the clean-up run when the failure is dismissed or expires.
  void RetryCleanup(std::function<void()> cleanup) const;
  // A live send's observer of reconnect phases (true while it waits).
  void ObserveReconnect(std::function<void(bool)> observer) const;
  // Tells the observer of a change, on this thread, without the lock.
  void ReportReconnect(bool reconnecting) const;

  // The task's current display record.
  [[nodiscard]] transfer::View View() const;

  // Control exchange with the peer (lan_control.h has the types).
  //
  // Makes a task controllable over LAN: nothing when either device id is
  // empty, both are equal or a control state exists. The first check, when
  // given, says whether the task's LAN path is still valid.
  void EnableLANControl(std::vector<std::function<Status()>> checks = {}) const;
  // Starts reporting this task's state to url with the bearer token, and
  // applying the answers: the LAN control loop for a sending LAN task with a
  // control state (https only), else the generic reporting loop. The
  // returned function stops the loop and waits for its end.
  [[nodiscard]] StopFunc Sync(const Context& ctx, const ControlClient& client,
                              const std::string& url, const std::string& token) const;
  // The result of the last stop of a tracked send (nullopt: none or fine).
  [[nodiscard]] std::optional<Error> LANStopError() const;
  // Whether the cancel that ended the task was a whole-batch cancel.
  [[nodiscard]] bool WholeLANCancel() const;
  // Puts a sending item under gap control for the gap with this id; an
  // absent control when the task has no LAN control state.
  [[nodiscard]] GapControl StartGapControl(const std::string& gapID) const;
  // A receiver's gap task: closes it (leaves the index, cancelled if live);
  // with takeOver only while both sides run and the sender polled within
  // 1.5 s. Whether it was closed.
  [[nodiscard]] bool CloseLANGap(bool takeOver) const;
  // Answers a gap request for this gap task: the reply as JSON (null unless
  // 200) and the status.
  [[nodiscard]] std::pair<OrderedJson, int> PollLANGap(const ControlRequest& req,
                                                       bool gapEnd) const;

  // For the LAN control code of this module.
  [[nodiscard]] const std::shared_ptr<internal::TaskState>& internalState() const { return task_; }

 private:
  friend class Registry;
  Task(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::TaskState> task)
      : core_(std::move(core)), task_(std::move(task)) {}

  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::TaskState> task_;
};

// The task table. The process has one (DefaultRegistry); tests make their
// own with a fake clock and their own executor, which must outlive it.
class Registry {
 public:
  explicit Registry(Clock& clock = SystemClock(), Executor& executor = DefaultExecutor());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a task, pruning finished tasks when nothing is live and the
  // batch is new, and replacing the task of the same ID, direction and peer.
  [[nodiscard]] Task BeginForPeer(const std::string& batch, int64_t index, int64_t total,
                                  const std::string& name, const std::string& peer, int64_t size,
                                  bool sending, const std::string& peerID,
                                  const std::string& localID);
  // Registers a receive from its wire record, on the record's route.
  [[nodiscard]] Task Incoming(const protocol::TransferMeta& meta);
  // Sets the callback told of every completed send (replacing any earlier).
  void OnSent(std::function<void(const transfer::View&)> sent);

  // A user command over task IDs: one command number for the whole call, IDs
  // that name zero or several tasks skipped, errors joined in ID order.
  [[nodiscard]] Status Apply(const std::vector<std::string>& ids, const std::string& state,
                             bool whole);

  // Retries or dismisses the failure the user saw; ErrTaskChanged when it is
  // gone.
  [[nodiscard]] Status ResolveFailure(const std::string& id, const std::string& failureID,
                                      const std::string& action);
  // Identities of the open failures, sorted by byte value.
  [[nodiscard]] std::vector<std::string> FailureIDs();
  // Dismisses every open failure when ids equals FailureIDs exactly, else
  // nothing (ErrTaskChanged).
  [[nodiscard]] Status DismissFailures(const std::vector<std::string>& ids);
  // Dismisses every open failure that finished at or before cutoff.
  void ExpireFailures(WallTime cutoff);

  // Views of every task but cancelled ones, oldest first; empty when nothing
  // is running, paused or failed.
  [[nodiscard]] std::vector<transfer::View> Snapshot();
  // Taskbar samples of running, paused and done tasks; ok false at once when
  // the lock is busy (never blocks).
  [[nodiscard]] std::pair<std::vector<TaskbarSample>, bool> TaskbarSnapshot();

  // Tracked LAN batches (lan_control.h).
  //
  // A sending item of a tracked batch with the sender's check and stop
  // functions; batchControl: whole-batch control is agreed with the peer.
  [[nodiscard]] Task BeginTrackedLAN(const std::string& batch, int64_t index, int64_t total,
                                     const std::string& name, const std::string& peer, int64_t size,
                                     const std::string& peerID, const std::string& localID,
                                     std::function<Status()> check,
                                     std::function<Status(bool whole)> stop, bool batchControl);
  // A receiving item of a tracked batch, negotiated from the start.
  [[nodiscard]] Task IncomingLANBatch(std::function<Status()> check,
                                      std::function<Status()> cancelBatch,
                                      const protocol::TransferMeta& meta);
  // The gap task after the confirmed item meta; absent for an invalid or
  // taken gap id or without a cancel function.
  [[nodiscard]] Task NewLANGap(const std::string& gapID, std::function<Status()> check,
                               std::function<Status()> cancelGap,
                               const protocol::TransferMeta& meta);

  // Control requests handed over by the LAN server: the legacy answer
  // (requests without a control version) and the version-1 answer for
  // requests that are not gap requests.
  [[nodiscard]] ControlResponse LANControl(const ControlRequest& req);
  [[nodiscard]] ControlResponse LANControlV1(const ControlRequest& req);

  // For tests of the rule that callbacks run without the registry lock:
  // whether any thread holds it, and whether the calling thread does.
  [[nodiscard]] bool LockHeldForTesting() const;
  [[nodiscard]] bool LockHeldByThisThreadForTesting() const;

  // For the LAN control code of this module.
  [[nodiscard]] const std::shared_ptr<internal::Core>& core() const { return core_; }
  [[nodiscard]] static Task Wrap(std::shared_ptr<internal::Core> core,
                                 std::shared_ptr<internal::TaskState> task) {
    return Task(std::move(core), std::move(task));
  }

 private:
  std::shared_ptr<internal::Core> core_;
};

// The process-wide registry (system clock, default executor).
Registry& DefaultRegistry();

}  // namespace murvane::transfer
