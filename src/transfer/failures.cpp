// Failure records: failing, retry, dismissal, expiry, and reconnect reports.
#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "core/crypto.h"
#include "core/log.h"
#include "transfer/registry_internal.h"
#include "transfer/task.h"

namespace murvane::transfer {

namespace internal {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kFailureIDLength = 26;

bool Open(const TaskState& t) { return t.local == kFailed && !t.retrying; }

std::vector<std::string> FailureIDsLocked(const Locked& l) {
  std::vector<std::string> ids;
  for (const auto& [id, list] : l.core.taskIndex) {
    for (const auto& t : list) {
      if (Open(*t)) {
        ids.push_back(t->v.FailureID);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void DismissLocked(Locked& l, const TaskPtr& t) {
  Remove(l, t);
  if (t->cleanup) {
    l.Go(std::move(t->cleanup));
  }
  t->retry = nullptr;
  t->cleanup = nullptr;
}

// Every open failure when cutoff is absent, else those that finished at or
// before it. Collected first so the removals do not disturb the walk.
void DismissFailuresLocked(Locked& l, std::optional<WallTime> cutoff) {
  std::vector<TaskPtr> open;
  for (const auto& [id, list] : l.core.taskIndex) {
    for (const auto& t : list) {
      if (Open(*t) && (!cutoff || (t->v.Finished && *t->v.Finished <= *cutoff))) {
        open.push_back(t);
      }
    }
  }
  for (const auto& t : open) {
    DismissLocked(l, t);
  }
}

Status ResolveLocked(Locked& l, const TaskPtr& t, const std::string& action) {
  if (!Open(*t)) {
    return Fail(ErrTaskChanged);
  }
  if (action == "retry" && t->retry) {
    t->retrying = true;
    l.Go([core = l.core.shared_from_this(), t, retry = t->retry] {
      retry();
      Locked after(*core);
      t->retrying = false;
      if (Current(after, t)) {
        t->v.Finished = after.Now();
        t->v.FailureID = NewFailureID();
      }
    });
    return Ok();
  }
  if (action == "dismiss") {
    DismissLocked(l, t);
    return Ok();
  }
  return Fail(ErrTaskChanged);
}

}  // namespace

std::string NewFailureID() {
  std::array<uint8_t, kFailureIDLength> random{};
  if (Status st = SecureRandom(random); !st) {
    // The identity only has to tell one failure from the next; without the
    // secure source, a hash of a process counter and the time still does.
    static std::atomic<uint64_t> counter{0};
    Logf("failure id: {}", st.error().message());
    const std::string seed =
        std::to_string(counter.fetch_add(1)) + ":" + std::to_string(UnixNanos(SystemClock().Now()));
    const Sha256Digest digest = Sha256(seed);
    std::copy_n(digest.begin(), kFailureIDLength, random.begin());
  }
  std::string id;
  id.reserve(kFailureIDLength);
  for (uint8_t b : random) {
    id += kBase32Alphabet[b & 31];  // 256 is a multiple of 32: no bias
  }
  return id;
}

void FailLocked(Locked& l, const TaskPtr& t, const std::string& note, std::function<void()> retry) {
  t->local = kFailed;
  t->v.Note = note;
  t->retry = std::move(retry);
  t->v.Finished = l.Now();
  t->v.FailureID = NewFailureID();
  ReleaseGroup(l, t);
  Signal(l, *t);
}

}  // namespace internal

using internal::Locked;

void Task::Fail(const std::string& note, std::function<void()> retry) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  if (internal::Live(*task_)) {
    internal::FailLocked(l, task_, note, std::move(retry));
  }
}

void Task::RetryCleanup(std::function<void()> cleanup) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  task_->cleanup = std::move(cleanup);
}

void Task::ObserveReconnect(std::function<void(bool)> observer) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  if (internal::Live(*task_) && task_->v.Sending) {
    task_->onReconnect = std::move(observer);
  }
}

void Task::ReportReconnect(bool reconnecting) const {
  if (!task_) {
    return;
  }
  std::function<void(bool)> observer;
  {
    Locked l(*core_);
    if (!task_->onReconnect || !internal::Live(*task_) || reconnecting == task_->reconnecting) {
      return;
    }
    task_->reconnecting = reconnecting;
    observer = task_->onReconnect;
  }
  observer(reconnecting);
}

Status Registry::ResolveFailure(const std::string& id, const std::string& failureID,
                                const std::string& action) {
  Locked l(*core_);
  if (failureID.empty()) {
    return Fail(ErrTaskChanged);
  }
  auto it = core_->taskIndex.find(id);
  if (it == core_->taskIndex.end()) {
    return Fail(ErrTaskChanged);
  }
  for (const auto& t : it->second) {
    if (t->v.FailureID == failureID) {
      internal::TaskPtr task = t;  // dismissal may erase the list entry
      return internal::ResolveLocked(l, task, action);
    }
  }
  return Fail(ErrTaskChanged);
}

std::vector<std::string> Registry::FailureIDs() {
  Locked l(*core_);
  return internal::FailureIDsLocked(l);
}

Status Registry::DismissFailures(const std::vector<std::string>& ids) {
  Locked l(*core_);
  if (ids != internal::FailureIDsLocked(l)) {
    return Fail(ErrTaskChanged);
  }
  internal::DismissFailuresLocked(l, std::nullopt);
  return Ok();
}

void Registry::ExpireFailures(WallTime cutoff) {
  Locked l(*core_);
  internal::DismissFailuresLocked(l, cutoff);
}

}  // namespace murvane::transfer
