// The task index, registration, route, progress, completion and release.
#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/records.h"
#include "transfer/messages.h"
#include "transfer/registry_internal.h"
#include "transfer/task.h"

namespace murvane::transfer {

const Error ErrCancelled = Error::Sentinel(std::string(kMsgCancelled));
const Error ErrTaskChanged = Error::Sentinel(std::string(kMsgTaskChanged));

namespace internal {

namespace {

// Position divides by the elapsed time, so this minimum also keeps that divisor at 0.25 s or more.
constexpr auto kSpeedSampleInterval = std::chrono::milliseconds(250);

// Batch "b" with index 3 gives "b:3". Direction and peer are not part of the ID, so several tasks
// can share one, and the index therefore maps each ID to a list.
std::string TaskID(const std::string& batch, int64_t index) {
  return batch + ":" + std::to_string(index);
}

// Nothing live in the index and the batch is new: the finished tasks of the
// last period go, failures stay until dismissed or expired.
void Prune(Locked& l, const std::string& batch) {
  // This pass only reads. It has to see the whole index before the second loop erases anything,
  // because a blocking task may sit under the last key.
  for (const auto& [id, list] : l.core.taskIndex) {
    for (const auto& t : list) {
      if (Live(*t) || t->v.Batch == batch) {
        return;
      }
    }
  }
  for (auto it = l.core.taskIndex.begin(); it != l.core.taskIndex.end();) {
    auto& list = it->second;
    // With nothing live left, this removes done and cancelled tasks. Callers that still hold a
    // handle share the record and can go on reading it.
    std::erase_if(list, [](const TaskPtr& t) { return t->local != kFailed; });
    it = list.empty() ? l.core.taskIndex.erase(it) : std::next(it);
  }
}

// Tests the bounds before adding, since signed overflow is undefined. With a and b both INT64_MAX,
// max - b is 0, a is greater, and the result stays INT64_MAX.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

}  // namespace

bool Live(const TaskState& t) { return t.local == kRunning || t.local == kPaused; }

// Compares the pointer, not the ID: a task replaced at registration keeps its ID but is no longer
// current.
bool Current(const Locked& l, const TaskPtr& t) {
  auto it = l.core.taskIndex.find(t->v.ID);
  if (it == l.core.taskIndex.end()) {
    return false;
  }
  return std::find(it->second.begin(), it->second.end(), t) != it->second.end();
}

bool SameBatch(const TaskState& a, const TaskState& b) {
  return a.v.Sending == b.v.Sending && a.v.Batch == b.v.Batch && a.peerID == b.peerID;
}

bool EndsWithPaused(std::string_view groupCommand) { return groupCommand.ends_with("/paused"); }

bool RemotePaused(const TaskState& t) { return t.remote == kPaused || t.inheritedPause; }

bool WholePaused(const TaskState& t) { return EndsWithPaused(t.groupCommand); }

TaskPtr BeginLocked(Locked& l, const std::string& batch, int64_t index, int64_t total,
                    const std::string& name, const std::string& peer, int64_t size, bool sending,
                    const std::string& peerID, const std::string& localID) {
  // Must come before the new task is indexed. The new task is live and belongs to this batch, so
  // it would stop the pruning itself.
  Prune(l, batch);

  auto t = std::make_shared<TaskState>();
  t->v.ID = TaskID(batch, index);
  t->v.Batch = batch;
  t->v.Index = index;
  t->v.Total = total;
  t->v.Name = name;
  t->v.Peer = peer;
  t->v.Size = size;
  t->v.Sending = sending;
  t->peerID = peerID;
  t->localID = localID;
  t->v.Started = l.Now();
  const MonoTime now = l.Mono();
  t->startedMono = now;
  t->lastProgress = now;
  t->timeSeen = now;

  auto& list = l.core.taskIndex[t->v.ID];
  // Within one ID, direction and peer tell tasks apart. A match is replaced in its slot, so the
  // list order holds; the old record is dropped from the index but not changed.
  auto same = std::find_if(list.begin(), list.end(), [&](const TaskPtr& old) {
    return old->v.Sending == sending && old->peerID == peerID;
  });
  if (same != list.end()) {
    *same = t;
  } else {
    list.push_back(t);
  }
  return t;
}

void RouteLocked(Locked& l, TaskState& t, const std::string& route) {
  if (route == t.v.Route) {
    return;
  }
  // Both LAN checks need the old route, so they come before v.Route is overwritten. Leaving LAN
  // drops the control state; entering it while paused gives a state already attached a fresh pause
  // identity.
  if (t.v.Route == kRouteLAN && t.lan) {
    t.lan.reset();
  }
  if (route == kRouteLAN && t.lan && t.local == kPaused) {
    NewPause(*t.lan);
  }
  const MonoTime now = l.Mono();
  t.v.Route = route;
  t.v.Note.clear();
  t.lastChange = now;
  // The count and the speed baseline restart together. If lastBytes kept its old value, the next
  // sample would subtract bytes of the previous route.
  t.v.Bytes = 0;
  t.v.Speed = 0;
  t.lastBytes = 0;
  t.lastProgress = now;
}

void FireUploadStarted(Locked& l, TaskState& t) {
  if (!t.uploadStarted) {
    return;
  }
  // The latch moves into the deferred call, so it fires after the lock is released, while the task
  // forgets it at once and a second call returns at the top.
  l.Defer([latch = std::move(t.uploadStarted)] { latch->Fire(); });
  t.uploadStarted.reset();
}

// Takes an absolute count and clamps it to 0..Size, or just to 0 and up when Size is not positive.
// Speed is the bytes since the last sample divided by the time since that sample.
void Position(Locked& l, TaskState& t, int64_t n) {
  const MonoTime now = l.Mono();
  if (n > 0) {
    FireUploadStarted(l, t);
  }
  // The count went back, so the sample baseline moves to the new position; otherwise the next
  // speed would come out too low or negative.
  if (n < t.v.Bytes) {
    t.v.Speed = 0;
    t.lastBytes = n;
    t.lastProgress = now;
  }
  const int64_t before = t.v.Bytes;
  t.v.Bytes = std::max<int64_t>(n, 0);
  if (t.v.Size > 0) {
    t.v.Bytes = std::min(t.v.Bytes, t.v.Size);
  }
  if (t.v.Bytes != before) {
    t.lastChange = now;
  }
  if (t.v.Bytes == t.lastBytes) {
    return;
  }
  const auto elapsed = now - t.lastProgress;
  // The new byte count is already visible here; just the speed waits. The baseline stays, so these
  // bytes enter the next sample: 1000 bytes at 100 ms and 1000 more at 500 ms give 2000 / 0.5 =
  // 4000.
  if (elapsed < kSpeedSampleInterval) {
    return;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  t.v.Speed = static_cast<int64_t>(static_cast<double>(t.v.Bytes - t.lastBytes) / seconds);
  t.lastBytes = t.v.Bytes;
  t.lastProgress = now;
}

// Call this after the new state is set, because Live decides whether the callbacks are dropped. A
// latch still pending on an ended task is discarded without firing.
void Signal(Locked& /*l*/, TaskState& t) {
  if (!Live(t)) {
    t.onReconnect = nullptr;
    t.uploadStarted.reset();
  }
  t.changed->Notify();
  for (const auto& [id, hook] : t.changeHooks) {
    hook();
  }
}

// Searches by pointer, so removing a task that was already replaced does nothing and leaves its
// successor under the same ID.
void Remove(Locked& l, const TaskPtr& t) {
  auto it = l.core.taskIndex.find(t->v.ID);
  if (it == l.core.taskIndex.end()) {
    return;
  }
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), t);
  if (pos == list.end()) {
    return;
  }
  list.erase(pos);
  if (list.empty()) {
    l.core.taskIndex.erase(it);
  }
}

void FinishLocked(Locked& l, const TaskPtr& t, bool ok, const transfer::Receipt& r) {
  // A receiving item of a tracked LAN batch may still complete after the
  // batch was cancelled: its bytes are already safe on this side.
  const bool lateBatchItem = ok && t->local == kCancelled && !t->v.Sending && t->lan &&
                             static_cast<bool>(t->lan->cancelBatch);
  if (!Live(*t) && !lateBatchItem) {
    return;
  }
  if (!ok) {
    FailLocked(l, t, std::string(kNoteIncomplete), nullptr);
    return;
  }
  t->cleanup = nullptr;
  t->v.Receipt = r;
  // The stored receipt never keeps the history text; it travels only in the copy made for the sent
  // callback below.
  t->v.Receipt.HistoryText.clear();
  if (t->v.Sending && !r.Mode.empty()) {
    // Has to run before Signal, which would discard the latch of a task that is no longer live.
    // The route is then assigned directly, since RouteLocked would reset the bytes and the note.
    FireUploadStarted(l, *t);
    t->v.Route = r.Mode;
  }
  t->local = kDone;
  ReleaseGroup(l, t);
  t->v.Finished = l.Now();
  // A known size shows as complete: 40 of 100 becomes 100. With size 0, a count of 70 stays 70.
  t->v.Bytes = std::max(t->v.Bytes, t->v.Size);
  if (t->v.Sending && l.core.sent) {
    // The callback runs later on the executor without the lock, so it gets its own copy instead of
    // a reference into the task.
    transfer::View sent = t->v;
    sent.State = kDone;
    sent.Receipt.HistoryText = r.HistoryText;
    l.Go([callback = l.core.sent, sent = std::move(sent)] { callback(sent); });
  }
  Signal(l, *t);
}

}  // namespace internal

using internal::Locked;

Registry::Registry(Clock& clock, Executor& executor)
    : core_(std::make_shared<internal::Core>(clock, executor)) {}

Registry::~Registry() {
  // Tasks keep the core alive while callers hold them; the index goes now.
  Locked l(*core_);
  core_->taskIndex.clear();
  core_->sent = nullptr;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();  // lives until exit
  return *registry;
}

Task Registry::BeginForPeer(const std::string& batch, int64_t index, int64_t total,
                            const std::string& name, const std::string& peer, int64_t size,
                            bool sending, const std::string& peerID, const std::string& localID) {
  Locked l(*core_);
  return Task(core_, internal::BeginLocked(l, batch, index, total, name, peer, size, sending,
                                           peerID, localID));
}

Task Registry::Incoming(const protocol::TransferMeta& meta) {
  Locked l(*core_);
  // Registration and route share one lock, so no other thread sees the task without its route. The
  // sender is the peer and the addressee is this side.
  auto t = internal::BeginLocked(l, meta.batch_id, meta.batch_index, meta.batch_total,
                                 meta.filename, meta.from_device_name, meta.size, false,
                                 meta.from_device_id, meta.to_device_id);
  internal::RouteLocked(l, *t, meta.mode);
  return Task(core_, std::move(t));
}

void Registry::OnSent(std::function<void(const transfer::View&)> sent) {
  Locked l(*core_);
  core_->sent = std::move(sent);
}

bool Registry::LockHeldForTesting() const { return core_->mu.Held(); }

bool Registry::LockHeldByThisThreadForTesting() const { return core_->mu.HeldByThisThread(); }

void Task::Route(const std::string& route) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  internal::RouteLocked(l, *task_, route);
}

void Task::Note(const std::string& text) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  // A late note must not overwrite the text the task ended with.
  if (internal::Live(*task_)) {
    task_->v.Note = text;
  }
}

void Task::Fallback(const std::string& text) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  task_->v.Fallback = text;
}

std::string Task::State() const {
  if (!task_) {
    return {};
  }
  Locked l(*core_);
  return task_->local;
}

void Task::Add(int64_t n) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  // The count is read and written under one lock, so parallel adds are not lost.
  internal::Position(l, *task_, internal::SaturatingAdd(task_->v.Bytes, n));
}

void Task::SetBytes(int64_t n) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  internal::Position(l, *task_, n);
}

void Task::NotifyUpload(std::shared_ptr<Latch> upload_started) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  if (internal::Live(*task_) && task_->v.Sending) {
    task_->uploadStarted = std::move(upload_started);
  }
}

void Task::Finish(bool ok) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  internal::FinishLocked(l, task_, ok, {});
}

void Task::FinishUpload(const transfer::Receipt& r) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  internal::FinishLocked(l, task_, true, r);
}

void Task::Release() const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  // Done and failed tasks go; a cancelled one stays indexed here, as a live one does.
  if (internal::Live(*task_) || task_->local == kCancelled) {
    return;
  }
  internal::Remove(l, task_);
}

}  // namespace murvane::transfer
