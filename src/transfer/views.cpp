// Views of tasks for display: one task, the task list, the taskbar samples.
#include <algorithm>
#include <map>
#include <tuple>

#include "transfer/messages.h"
#include "transfer/registry_internal.h"
#include "transfer/task.h"
#include "transfer/time_format.h"

namespace murvane::transfer {

namespace internal {

// Copies the stored view, then overwrites the fields that depend on the task's present state or on
// the clock. The caller must already hold the registry lock, which l stands for.
transfer::View ViewLocked(const Locked& l, const TaskState& t) {
  transfer::View v = t.v;
  const bool live = Live(t);
  v.State = t.local;
  v.RemotePaused = RemotePaused(t) && live;
  v.WholePaused = WholePaused(t) && live;
  v.Retryable = t.retry && !t.retrying;
  if (t.retrying) {
    v.FailureID.clear();
  }
  // A task that has not moved yet is idle since its start. The cast drops part seconds, so 7.5 s
  // reads as 7.
  const MonoTime since = t.lastChange.value_or(t.startedMono);
  v.IdleSeconds = std::chrono::duration_cast<std::chrono::seconds>(l.Mono() - since).count();
  // The stored speed is the last sample and does not decay by itself, so it is blanked once the
  // task is held, ended or idle for two whole seconds.
  if (v.RemotePaused || v.State != kRunning || v.IdleSeconds >= 2) {
    v.Speed = 0;
  }
  return v;
}

namespace {

bool Reconnecting(std::string_view note) {
  return std::any_of(kReconnectNotices.begin(), kReconnectNotices.end(),
                     [&](std::string_view mark) { return note.starts_with(mark); });
}

}  // namespace

}  // namespace internal

using internal::Locked;

transfer::View Task::View() const {
  if (!task_) {
    return {};
  }
  Locked l(*core_);
  return internal::ViewLocked(l, *task_);
}

// Lists tasks in order of start, leaving out cancelled ones. Finished tasks appear only beside at
// least one running, paused or failed task; otherwise the list is empty.
std::vector<transfer::View> Registry::Snapshot() {
  Locked l(*core_);
  std::vector<transfer::View> views;
  bool shown = false;
  for (const auto& [id, list] : core_->taskIndex) {
    for (const auto& t : list) {
      if (t->local == kCancelled) {
        continue;
      }
      if (t->local == kRunning || t->local == kPaused || t->local == kFailed) {
        shown = true;
      }
      views.push_back(internal::ViewLocked(l, *t));
    }
  }
  if (!shown) {
    return {};
  }
  // The index runs in key order, where "s1:10" precedes "s1:3". The stable sort leaves tasks with
  // equal start times in index order.
  std::stable_sort(
      views.begin(), views.end(),
      [](const transfer::View& a, const transfer::View& b) { return a.Started < b.Started; });
  return views;
}

// The flag tells whether the registry could be read: false means the lock was busy, while true
// with no samples means nothing is live.
std::pair<std::vector<TaskbarSample>, bool> Registry::TaskbarSnapshot() {
  Locked l(*core_, std::try_to_lock);
  if (!l.owns()) {
    return {{}, false};
  }
  const bool anyLive =
      std::any_of(core_->taskIndex.begin(), core_->taskIndex.end(), [](const auto& entry) {
        return std::any_of(entry.second.begin(), entry.second.end(),
                           [](const internal::TaskPtr& t) { return internal::Live(*t); });
      });
  if (!anyLive) {
    return {{}, true};
  }
  using Key = std::tuple<std::string, std::string, std::string, bool>;
  std::map<Key, int> groups;
  std::vector<TaskbarSample> samples;
  for (const auto& [id, list] : core_->taskIndex) {
    for (const auto& t : list) {
      // Done tasks stay in the samples as long as something else is live.
      if (!internal::Live(*t) && t->local != kDone) {
        continue;
      }
      Key key{t->v.Batch, t->peerID, t->localID, t->v.Sending};
      // The number is worked out before insertion, so the first key gets 1, and a key already
      // present keeps its own. Numbers hold for this snapshot only.
      auto [it, added] = groups.try_emplace(key, static_cast<int>(groups.size()) + 1);
      TaskbarSample s;
      s.Group = it->second;
      s.Sending = t->v.Sending;
      s.Done = t->local == kDone;
      s.Paused = t->local == kPaused || t->remote == kPaused || t->inheritedPause ||
                 internal::WholePaused(*t);
      s.Reconnecting = internal::Reconnecting(t->v.Note);
      // Reconnecting has to be set first, because a send that is reconnecting may also have no
      // route and no bytes.
      s.Queued = t->v.Sending && t->v.Route.empty() && t->v.Bytes == 0 && !s.Reconnecting;
      s.Gap = t->v.ID.starts_with("gap:");
      s.Size = t->v.Size;
      s.Bytes = t->v.Bytes;
      samples.push_back(s);
    }
  }
  return {std::move(samples), true};
}

OrderedJson ViewJson(const View& v) {
  OrderedJson o = OrderedJson::object();
  o["ID"] = v.ID;
  o["Batch"] = v.Batch;
  o["Name"] = v.Name;
  o["Peer"] = v.Peer;
  o["Route"] = v.Route;
  o["State"] = v.State;
  o["Index"] = v.Index;
  o["Total"] = v.Total;
  o["Size"] = v.Size;
  o["Bytes"] = v.Bytes;
  o["Speed"] = v.Speed;
  o["IdleSeconds"] = v.IdleSeconds;
  o["Sending"] = v.Sending;
  o["RemotePaused"] = v.RemotePaused;
  o["WholePaused"] = v.WholePaused;
  o["Started"] = FormatRfc3339Local(v.Started);
  o["Finished"] = FormatRfc3339Local(v.Finished);
  o["Note"] = v.Note;
  o["Fallback"] = v.Fallback;
  o["Retryable"] = v.Retryable;
  // The key is left out when there is no failure id, which includes the time a retry is under way.
  if (!v.FailureID.empty()) {
    o["FailureID"] = v.FailureID;
  }
  return o;
}

}  // namespace murvane::transfer
