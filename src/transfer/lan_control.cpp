// The receiving side of the control exchange (the legacy and the version-1
// answer), LAN control on tasks, and tracked LAN batches with their gaps.
#include "transfer/lan_control.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/header_names.h"
#include "protocol/records.h"
#include "transfer/registry_internal.h"

namespace murvane::transfer {

namespace {

using internal::LanControlState;
using internal::Locked;
using internal::TaskPtr;
namespace h = protocol;

// Used in two ways: a poll without a click accepts its reply strictly before this much time has
// passed, and a takeover needs a sign of the peer at most this old.
constexpr auto kPresenceWindow = std::chrono::milliseconds(1500);
// Both ends build the gap task's ID from this prefix and the gap ID, so they must agree on it; a
// reply naming another task is discarded.
constexpr std::string_view kGapPrefix = "gap:";
constexpr std::string_view kGapTaskName = "等待下一项";
// Peers match this answer byte for byte.
constexpr std::string_view kCancelUnconfirmedBody =
    "{\"ok\":false,\"code\":\"CANCEL_UNCONFIRMED\"}\n";

// Cancelled does not count as finished here, so a cancelled task can still be found and can tell
// the peer its state. A string other than the three counts as finished, even an empty one.
bool Finished(std::string_view s) { return s != kRunning && s != kPaused && s != kCancelled; }

// The value of a header that occurs exactly once and is not empty.
std::optional<std::string> Single(const protocol::Headers& hs, std::string_view name) {
  auto values = hs.Values(name);
  if (values.size() != 1 || values.front().empty()) {
    return std::nullopt;
  }
  return values.front();
}

// The value of a header that occurs at most once ("" when absent).
std::optional<std::string> AtMostOnce(const protocol::Headers& hs, std::string_view name) {
  auto values = hs.Values(name);
  if (values.size() > 1) {
    return std::nullopt;
  }
  return values.empty() ? std::string() : values.front();
}

// The fields are filled as the checks go, but the caller receives them only when all checks
// passed. pause and resume may be empty, the other strings may not.
struct V1Headers {
  std::string version, from, to, task, state, side, pause, resume;
  bool cancelBatch = false;
};

// Steps 1-5 of the version-1 answer: the header checks, in their order.
std::optional<V1Headers> CheckV1Headers(const ControlRequest& req, bool taskGiven) {
  V1Headers v;
  const std::pair<std::string_view, std::string*> required[] = {
      {h::kHeaderControlVersion, &v.version},
      {h::kHeaderFromId, &v.from},
      {h::kHeaderToId, &v.to},
      {h::kHeaderTask, &v.task},
      {h::kHeaderState, &v.state},
      {h::kHeaderSide, &v.side},
  };
  for (const auto& [name, out] : required) {
    auto value = Single(req.headers, name);
    if (!value) {
      return std::nullopt;
    }
    *out = std::move(*value);
  }
  // A missing Content-Length and a length of 0 both mean no body. A Transfer-Encoding header rules
  // the request out even with length 0.
  const bool bodiless =
      (!req.contentLength || *req.contentLength == 0) && !req.headers.Has("Transfer-Encoding");
  if (req.method != "POST" || !bodiless || v.version != "1" || v.side != "send") {
    return std::nullopt;
  }
  auto pause = AtMostOnce(req.headers, h::kHeaderPauseId);
  auto resume = AtMostOnce(req.headers, h::kHeaderResumeId);
  if (!pause || !resume) {
    return std::nullopt;
  }
  v.pause = std::move(*pause);
  v.resume = std::move(*resume);
  // State and IDs are judged together, which is possible only now that each ID is known to occur
  // at most once.
  if (!internal::ValidControl(v.state, v.pause, v.resume)) {
    return std::nullopt;
  }
  if (req.headers.Has(h::kHeaderCancelBatch)) {
    auto values = req.headers.Values(h::kHeaderCancelBatch);
    // A present header must be valid, not just ignored when odd: a value of 0, a repeated header,
    // a resume ID beside it, a state other than cancelled or a gap task all refuse the request.
    if (values.size() != 1 || values.front() != "1" || v.state != kCancelled || !v.resume.empty() ||
        taskGiven) {
      return std::nullopt;
    }
    v.cancelBatch = true;
  }
  return v;
}

// The receiving tasks under id from the peer from (any peer when from is
// empty and anyPeer is set).
std::vector<TaskPtr> Receiving(Locked& l, const std::string& id, const std::string& from,
                               bool anyPeer) {
  // The callers act only on exactly one match. Several tasks may share an ID, so an ambiguous
  // result is treated like none.
  std::vector<TaskPtr> out;
  auto it = l.core.taskIndex.find(id);
  if (it == l.core.taskIndex.end()) {
    return out;
  }
  for (const auto& t : it->second) {
    if (!t->v.Sending && (t->peerID == from || (anyPeer && from.empty()))) {
      out.push_back(t);
    }
  }
  return out;
}

// The receiver algorithm of a version-1 request; given is the gap task when
// the receipt book hands a gap request over.
std::pair<LanReply, int> LanControlV1(internal::Core& core, const ControlRequest& req,
                                      const TaskPtr* given, bool gapEnd) {
  // The headers are checked before the lock is taken, so a malformed request does not hold up the
  // registry.
  auto v = CheckV1Headers(req, given != nullptr);
  if (!v) {
    return {{}, 400};
  }
  // The lock is held from here to the return, also while cancelBatch and cancelGap run.
  Locked l(core);
  auto found = Receiving(l, v->task, v->from, false);
  if (found.size() != 1) {
    return {{}, 404};
  }
  TaskPtr t = found.front();
  // given is compared as an object, not by ID, so a task that has since taken the same ID does not
  // pass for the gap task.
  if ((given && *given != t) || t->localID != v->to || t->v.Route != kRouteLAN || !t->lan ||
      Finished(t->local)) {
    return {{}, 404};
  }
  // Its own reference keeps the control state alive to the end, even if the task's pointer is
  // changed by a call below.
  std::shared_ptr<LanControlState> lan = t->lan;
  if (!lan->CheckPasses() || req.ctx.Err()) {
    // A click that was waiting is dropped along with the refusal, so that a later request does not
    // pick up an outdated resume.
    lan->click.reset();
    return {{}, 409};
  }
  if (v->cancelBatch) {
    // Without a cancelBatch callback, or once the task is no longer live, the request is refused
    // and nothing changes.
    if (!lan->cancelBatch || !internal::Live(*t)) {
      return {{}, 409};
    }
    if (Status st = lan->cancelBatch(); !st) {
      // The local task is cancelled although the callback failed. cancelPending records that, and
      // the 500 tells the peer that the cancel is unconfirmed.
      lan->cancelPending = true;
      internal::Change(l, t, kCancelled, true);
      return {{}, 500};
    }
  }
  // A cancelGap callback marks a gap task. Such a task answers only when handed in as given, so a
  // request through LANControlV1 gets 400; a cancel also needs gapEnd.
  if (lan->cancelGap) {
    if (!given || *given != t) {
      return {{}, 400};
    }
    if (v->state == kCancelled && !gapEnd) {
      return {{}, 400};
    }
    // A task that is no longer live skips the callback and still gets its normal reply.
    if (v->state == kCancelled && internal::Live(*t)) {
      Status st = lan->cancelGap();
      // Set from the outcome, so a repeated cancel that succeeds clears an earlier failure. On
      // failure the function returns before Observe, and the peer's cancel is not recorded there.
      lan->cancelPending = !st.has_value();
      if (!st) {
        return {{}, 500};
      }
    }
  }
  // Must come before the click and the reply, because both depend on the state after the peer's
  // news.
  internal::Observe(l, t, v->state, v->pause, v->resume);
  LanReply reply;
  // The click is taken even when the task is no longer live, but it reaches the reply only for a
  // live one. The pause is released before the state is read below, so the reply shows the result.
  if (auto click = internal::TakeClick(l, *lan); click && internal::Live(*t)) {
    reply.resume_id = click->peer;
    if (t->local == kPaused) {
      internal::ReleasePause(l, t);
    }
  }
  reply.control_version = 1;
  reply.task = t->v.ID;
  reply.state = t->local;
  reply.group = t->groupCommand;
  if (t->local != kCancelled) {
    reply.pause_id = lan->localID;
  }
  return {std::move(reply), 200};
}

Task MakeTask(const std::shared_ptr<internal::Core>& core, TaskPtr t) {
  return Registry::Wrap(core, std::move(t));
}

}  // namespace

OrderedJson LanReplyJson(const LanReply& r) {
  OrderedJson j = OrderedJson::object();
  // An ordered object writes its keys in insertion order, so moving these assignments changes the
  // bytes sent.
  j["control_version"] = r.control_version;
  j["task"] = r.task;
  j["state"] = r.state;
  j["group"] = r.group;
  if (!r.pause_id.empty()) {
    j["pause_id"] = r.pause_id;
  }
  if (!r.resume_id.empty()) {
    j["resume_id"] = r.resume_id;
  }
  return j;
}

Result<LanReply> ParseLanReply(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) {
    return tl::unexpected(j.error());
  }
  if (auto st = RequireObject(*j, "lan control reply"); !st) {
    return tl::unexpected(st.error());
  }
  LanReply r;
  // All six reads run before the loop looks at the first result. The error returned is the first
  // in list order, and a partly filled reply is thrown away.
  for (Status st :
       {ReadField(*j, "control_version", r.control_version), ReadField(*j, "task", r.task),
        ReadField(*j, "state", r.state), ReadField(*j, "group", r.group),
        ReadField(*j, "pause_id", r.pause_id), ReadField(*j, "resume_id", r.resume_id)}) {
    if (!st) {
      return tl::unexpected(st.error());
    }
  }
  return r;
}

WakeSlot* GapControl::Wake() const { return wake_ ? &wake_->slot : nullptr; }

namespace {

// The gap control still owns a live, indexed task whose LAN path holds.
bool GapValid(Locked& l, const TaskPtr& t, const std::shared_ptr<LanControlState>& lan,
              const std::shared_ptr<internal::LanWake>& wake) {
  // lan and wake are compared as pointers. A later StartGapControl on the same task installs a new
  // wake, and Close removes it; either makes an older control invalid.
  return internal::Current(l, t) && internal::Live(*t) && t->lan == lan && lan->wake == wake &&
         lan->CheckPasses();
}

}  // namespace

// Works in two steps with the network exchange between them: this call fills the headers under the
// lock, and the returned handle takes the lock again to apply the reply. The handle owns
// references to all it uses, so it may outlive this control.
std::optional<GapControl::Prepared> GapControl::Prepare(protocol::Headers& hs) const {
  if (!task_) {
    return std::nullopt;
  }
  Locked l(*core_);
  if (!GapValid(l, task_, lan_, wake_)) {
    return std::nullopt;
  }
  // Kept for the handle, which must judge the reply against the state that was sent, not the one
  // the task has by then.
  const std::string requested = task_->local;
  hs.Set(h::kHeaderTask, key_);
  hs.Set(h::kHeaderState, requested);
  // The caller may reuse the headers of an earlier poll, so old IDs are removed before new ones
  // are set.
  hs.Del(h::kHeaderPauseId);
  hs.Del(h::kHeaderResumeId);
  if (requested == kPaused) {
    hs.Set(h::kHeaderPauseId, lan_->localID);
  }
  std::optional<internal::LanClick> click = internal::TakeClick(l, *lan_);
  MonoTime deadline = l.Mono() + kPresenceWindow;
  if (click) {
    // A click brings its own time limit in place of the window. Without one, a poll prepared at
    // 10.0 s has the deadline 11.5 s, and a reply handled at exactly 11.5 s is too late.
    deadline = click->until;
    if (!click->peer.empty()) {
      hs.Set(h::kHeaderResumeId, click->peer);
    }
  }
  auto handle = [core = core_, t = task_, lan = lan_, wake = wake_, key = key_, deadline, click,
                 requested](std::string_view body) -> PollResult {
    auto reply = ParseLanReply(body);
    // The reply must name this gap and form a valid control message. Otherwise both result flags
    // stay false and the task is untouched.
    if (!reply || reply->control_version != 1 || reply->task != key ||
        !internal::ValidControl(reply->state, reply->pause_id, reply->resume_id)) {
      return {};
    }
    Locked locked(*core);
    // The lock was free during the exchange, so the task may have ended or the control been
    // replaced meanwhile; everything is checked again.
    if (!GapValid(locked, t, lan, wake) || !(locked.Mono() < deadline)) {
      return {};
    }
    // Both values are read before Observe, which may change them; afterwards it could not be told
    // whether this reply ended a pause.
    const bool wasPaused = t->local == kPaused;
    const int64_t wholePause = lan->wholePause;
    internal::Observe(locked, t, reply->state, reply->pause_id, reply->resume_id);
    // The local pause is released only if it is still the one the click was made for. When localID
    // has changed since, the pause stays. A reply that carries a pause ID also keeps it.
    if (click && reply->pause_id.empty() && t->local == kPaused && click->local == lan->localID) {
      internal::ReleasePause(locked, t);
    }
    const bool cancelled = t->local == kCancelled;
    const bool resumedWhole = wasPaused && t->local == kRunning && wholePause != 0;
    if (cancelled || resumedWhole) {
      // Siblings are collected first and changed afterwards, so no task changes while taskIndex is
      // being iterated.
      std::vector<TaskPtr> siblings;
      for (const auto& [id, list] : locked.core.taskIndex) {
        for (const auto& o : list) {
          // A sibling is another live task with the same direction, batch and pair of devices that
          // also has LAN control.
          if (o != t && internal::Live(*o) && o->v.Sending == t->v.Sending &&
              o->v.Batch == t->v.Batch && o->peerID == t->peerID && o->localID == t->localID &&
              o->lan) {
            siblings.push_back(o);
          }
        }
      }
      for (const auto& o : siblings) {
        if (cancelled) {
          // A cancel reaches all siblings. A resume reaches those paused with the same mark: if
          // wholePause was 7, a sibling paused with 0 or 8 stays paused.
          internal::Change(locked, o, kCancelled, true);
        } else if (o->local == kPaused && o->lan->wholePause == wholePause) {
          internal::ReleasePause(locked, o);
        }
      }
    }
    // Running on both sides is not enough. If the poll was sent as paused and the user resumed
    // meanwhile, the receiver has not heard of it, so another poll is needed before going on.
    const bool proceed =
        t->local == kRunning && t->remote != kPaused && !t->inheritedPause && requested == kRunning;
    return {proceed, true};
  };
  return Prepared{deadline, std::move(handle)};
}

void GapControl::Lost() const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  // A stale control must not wipe the click and the presence time that belong to its successor.
  if (lan_->wake == wake_) {
    lan_->click.reset();
    lan_->seen.reset();
  }
}

void GapControl::Close() const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  if (lan_->wake == wake_) {
    lan_->inGap = false;
    // Without the wake, copies of this control and handles still in flight fail GapValid, and a
    // second Close does nothing. The control state itself stays on the task.
    lan_->wake.reset();
    lan_->seen.reset();
    lan_->click.reset();
    lan_->peerID.clear();
  }
}

void Task::EnableLANControl(std::vector<std::function<Status()>> checks) const {
  if (!task_) {
    return;
  }
  Locked l(*core_);
  // LAN control needs two known and different devices. A task that already has a control state
  // keeps it, so a second call has no effect.
  if (task_->peerID.empty() || task_->localID.empty() || task_->peerID == task_->localID ||
      task_->lan) {
    return;
  }
  auto lan = std::make_shared<LanControlState>();
  if (!checks.empty()) {
    lan->check = std::move(checks.front());
  }
  // A pause made before this call had no control state to be recorded in, so it is entered now.
  if (task_->local == kPaused) {
    internal::NewPause(*lan);
  }
  task_->lan = std::move(lan);
}

std::optional<Error> Task::LANStopError() const {
  if (!task_) {
    return std::nullopt;
  }
  Locked l(*core_);
  // The error is copied out under the lock, so the caller can read it after the lock is gone.
  return task_->lan ? task_->lan->stopErr : std::nullopt;
}

bool Task::WholeLANCancel() const {
  if (!task_) {
    return false;
  }
  Locked l(*core_);
  return task_->lan && task_->lan->wholeCancel;
}

// The returned control is absent when there is no task or no LAN control on it. Otherwise it
// shares the task's control state, and from now on it alone is valid for this gap.
GapControl Task::StartGapControl(const std::string& gapID) const {
  GapControl g;
  if (!task_) {
    return g;
  }
  Locked l(*core_);
  internal::RouteLocked(l, *task_, std::string(kRouteLAN));
  if (!task_->lan) {
    return g;
  }
  auto& lan = *task_->lan;
  lan.inGap = true;
  lan.negotiated = true;
  // A new object for each gap: its address is what tells this control from earlier ones.
  lan.wake = std::make_shared<internal::LanWake>();
  g.core_ = core_;
  g.task_ = task_;
  g.key_ = std::string(kGapPrefix) + gapID;
  g.lan_ = task_->lan;
  g.wake_ = lan.wake;
  return g;
}

// With takeOver the gap closes only if the transfer can go straight on; when a condition fails,
// the task is left as it was and the result is false. Without takeOver the task is removed
// unconditionally.
bool Task::CloseLANGap(bool takeOver) const {
  if (!task_) {
    return false;
  }
  Locked l(*core_);
  internal::TaskState& t = *task_;
  if (takeOver) {
    // With the peer last seen at 10.0 s, a takeover at 11.5 s still passes and one at 11.6 s does
    // not.
    const bool polledRecently = t.lan && t.lan->seen && l.Mono() - *t.lan->seen <= kPresenceWindow;
    if (!internal::Current(l, task_) || t.local != kRunning || !t.lan || t.lan->cancelPending ||
        t.remote == kPaused || t.inheritedPause || !t.lan->CheckPasses() || !polledRecently) {
      return false;
    }
  }
  // task_ still holds the state after it leaves the index, so it can be read and changed below.
  internal::Remove(l, task_);
  if (internal::Live(t)) {
    t.local = std::string(kCancelled);
    internal::Signal(l, t);  // drops the reconnect observer and the upload signal
  }
  return true;
}

std::pair<OrderedJson, int> Task::PollLANGap(const ControlRequest& req, bool gapEnd) const {
  if (!task_) {
    return {OrderedJson(), 404};
  }
  // Handing in the own task is what lets a gap request through; the same request without it is
  // refused.
  auto [reply, status] = LanControlV1(*core_, req, &task_, gapEnd);
  if (status != 200) {
    return {OrderedJson(), status};
  }
  return {LanReplyJson(reply), status};
}

Task Registry::BeginTrackedLAN(const std::string& batch, int64_t index, int64_t total,
                               const std::string& name, const std::string& peer, int64_t size,
                               const std::string& peerID, const std::string& localID,
                               std::function<Status()> check,
                               std::function<Status(bool whole)> stop, bool batchControl) {
  Locked l(*core_);
  TaskPtr t =
      internal::BeginLocked(l, batch, index, total, name, peer, size, true, peerID, localID);
  auto lan = std::make_shared<LanControlState>();
  lan->check = std::move(check);
  lan->stopSend = std::move(stop);
  lan->batchControl = batchControl;
  // Attached under the same lock that created the task, so no other holder of the lock sees the
  // task without its control state.
  t->lan = std::move(lan);
  return MakeTask(core_, std::move(t));
}

Task Registry::IncomingLANBatch(std::function<Status()> check, std::function<Status()> cancelBatch,
                                const protocol::TransferMeta& meta) {
  Locked l(*core_);
  TaskPtr t = internal::BeginLocked(l, meta.batch_id, meta.batch_index, meta.batch_total,
                                    meta.filename, meta.from_device_name, meta.size, false,
                                    meta.from_device_id, meta.to_device_id);
  internal::RouteLocked(l, *t, std::string(kRouteLAN));
  auto lan = std::make_shared<LanControlState>();
  // Marks the task as speaking version 1 from the start, so the legacy LANControl answers 409 for
  // it.
  lan->negotiated = true;
  lan->check = std::move(check);
  lan->cancelBatch = std::move(cancelBatch);
  t->lan = std::move(lan);
  return MakeTask(core_, std::move(t));
}

Task Registry::NewLANGap(const std::string& gapID, std::function<Status()> check,
                         std::function<Status()> cancelGap, const protocol::TransferMeta& meta) {
  // A gap without cancelGap is refused, because LanControlV1 recognises gap tasks by that callback
  // and would treat this one as an ordinary item.
  if (!internal::ValidPause(gapID) || !cancelGap) {
    return {};
  }
  const std::string id = std::string(kGapPrefix) + gapID;
  Locked l(*core_);
  if (core_->taskIndex.contains(id)) {
    return {};
  }
  auto t = std::make_shared<internal::TaskState>();
  t->v.ID = id;
  t->v.Batch = meta.batch_id;
  // The gap stands for the item after the one in meta: after index 2 it shows index 3.
  t->v.Index = meta.batch_index + 1;
  t->v.Total = meta.batch_total;
  t->v.Name = std::string(kGapTaskName);
  t->v.Peer = meta.from_device_name;
  t->v.Route = std::string(kRouteLAN);
  t->v.Started = l.Now();
  // One clock reading serves all three fields, so they start out equal.
  const MonoTime now = l.Mono();
  t->startedMono = now;
  t->lastProgress = now;
  t->timeSeen = now;
  t->peerID = meta.from_device_id;
  t->localID = meta.to_device_id;
  auto lan = std::make_shared<LanControlState>();
  lan->negotiated = true;
  lan->check = std::move(check);
  lan->cancelGap = std::move(cancelGap);
  t->lan = std::move(lan);
  // The task is complete before it is entered, and the check above, under the same lock, makes it
  // the sole entry under this ID.
  core_->taskIndex[id].push_back(t);
  return MakeTask(core_, std::move(t));
}

ControlResponse Registry::LANControlV1(const ControlRequest& req) {
  auto [reply, status] = LanControlV1(*core_, req, nullptr, false);
  ControlResponse out;
  out.status = status;
  // The registry lock is free again here, so the JSON is written outside it. Answers with 400, 404
  // or 409 have an empty body.
  if (status == 200) {
    out.headers.Set("Content-Type", "application/json");
    out.body = WriteJson(LanReplyJson(reply), {.final_newline = true});
  } else if (status == 500) {
    out.headers.Set("Content-Type", "text/plain; charset=utf-8");
    out.body = std::string(kCancelUnconfirmedBody);
  }
  return out;
}

ControlResponse Registry::LANControl(const ControlRequest& req) {
  ControlResponse out;
  // The reply is built under the lock and written by the caller after it is
  // released, so no network write ever waits under the registry lock.
  Locked l(*core_);
  // An empty From-Id matches a task of any peer here, unlike in version 1, but there must still be
  // exactly one match.
  auto found =
      Receiving(l, req.headers.Value(h::kHeaderTask), req.headers.Value(h::kHeaderFromId), true);
  if (found.size() != 1) {
    out.status = 404;
    return out;
  }
  const TaskPtr& t = found.front();
  // Once version 1 is in use, a plain state without pause IDs must not change the task.
  if (t->lan && t->lan->negotiated) {
    out.status = 409;
    return out;
  }
  // The change comes before the body is built, so the answer reports the state the task ended up
  // in.
  internal::Change(l, t, req.headers.Value(h::kHeaderState), true);
  OrderedJson body = OrderedJson::object();
  body["group"] = t->groupCommand;
  body["state"] = t->local;
  out.body = WriteJson(body, {.final_newline = true});
  return out;
}

}  // namespace murvane::transfer
