// Pause, resume and cancel: the single state-change step, user commands,
// whole-batch group commands, and the waits of the transfer code.
#include <charconv>
#include <utility>

#include "transfer/messages.h"
#include "transfer/registry_internal.h"
#include "transfer/task.h"

namespace murvane::transfer {

namespace internal {

namespace {

constexpr auto kHeldWindow = std::chrono::seconds(90);

bool IsCommandState(std::string_view s) { return s == kPaused || s == kRunning || s == kCancelled; }

// Every indexed task that pred accepts; collected first so that changes made
// while visiting them cannot disturb the walk over the index.
template <typename Pred>
std::vector<TaskPtr> Collect(Locked& l, Pred pred) {
  std::vector<TaskPtr> out;
  for (const auto& [id, list] : l.core.taskIndex) {
    for (const auto& t : list) {
      if (pred(t)) {
        out.push_back(t);
      }
    }
  }
  return out;
}

bool SameLanBatch(const TaskState& a, const TaskState& b) {
  return SameBatch(a, b) && a.localID == b.localID;
}

int64_t DrawCommand(Locked& l, std::optional<int64_t>& slot) {
  if (!slot) {
    slot = NextCommand(l);
  }
  return *slot;
}

// A base-10 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseCommandNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') {
      return std::nullopt;
    }
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

int64_t NextCommand(Locked& l) {
  const int64_t now = UnixMillis(l.Now());
  l.core.lastCommand = std::max(l.core.lastCommand + 1, now);
  return l.core.lastCommand;
}

void Change(Locked& l, const TaskPtr& t, std::string_view s, bool remote) {
  if (!Live(*t)) {
    return;
  }
  if (!remote && t->lan && t->v.Route == kRouteLAN && LocalAction(l, t, s)) {
    return;
  }
  t->timeSeen = l.Mono();
  if (s == kCancelled) {
    t->local = kCancelled;
    ReleaseGroup(l, t);
    if (t->cancel) {
      (*t->cancel)();
    }
  } else if (s == kPaused || s == kRunning) {
    if (remote) {
      if (t->remote == s && !(t->inheritedPause && t->groupSource)) {
        return;
      }
      t->remote = std::string(s);
      if (t->groupSource) {
        t->inheritedPause = false;
      }
    } else {
      t->local = std::string(s);
      if (s == kRunning) {
        ReleaseGroup(l, t);
      }
    }
  }
  Signal(l, *t);
}

Status ApplyLocked(Locked& l, const TaskPtr& t, std::string_view s, bool whole,
                   std::optional<int64_t>& slot) {
  if (!Live(*t) || !IsCommandState(s)) {
    return Ok();
  }
  if (auto st = PersistLocalGapCancel(l, t, s); !st) {
    return st;
  }
  LanControlState* lan = t->lan.get();

  if (s == kCancelled && t->v.Sending && lan && lan->stopSend) {
    if (!Current(l, t)) {
      return Fail(std::string(kMsgSendTaskStale));
    }
    Status stopped = lan->stopSend(whole);
    lan->stopErr = stopped ? std::nullopt : std::optional<Error>(stopped.error());
    std::vector<TaskPtr> targets{t};
    if (whole) {
      auto others = Collect(l, [&](const TaskPtr& o) {
        return o != t && SameLanBatch(*o, *t) && Live(*o) && o->lan && o->lan->stopSend;
      });
      targets.insert(targets.end(), others.begin(), others.end());
    }
    for (const auto& target : targets) {
      target->lan->wholeCancel = whole;
      Change(l, target, kCancelled, false);
    }
    return stopped;
  }

  bool skipToGroup = false;
  if (s == kCancelled && whole && lan && lan->cancelBatch) {
    if (!Current(l, t) || !lan->CheckPasses()) {
      return Fail(std::string(kMsgLanBatchStale));
    }
    if (Status cancelled = lan->cancelBatch(); !cancelled) {
      lan->cancelPending = true;
      Change(l, t, kCancelled, false);
      return cancelled;
    }
    lan->wholeCancel = true;
    skipToGroup = true;
  }

  if (!skipToGroup) {
    if (s == kRunning && lan && lan->negotiated) {
      // The control exchange decides when a negotiated pause ends.
      Change(l, t, kRunning, false);
      return Ok();
    }
    if (s == kRunning && t->v.Sending && lan && lan->wholePause != 0 && t->local == kPaused) {
      const int64_t pause = lan->wholePause;
      auto gaps = Collect(l, [&](const TaskPtr& o) {
        return o != t && Live(*o) && SameLanBatch(*o, *t) && o->lan && o->lan->inGap &&
               o->lan->wholePause == pause;
      });
      if (!gaps.empty()) {
        return Ok();  // that gap's exchange resumes the whole batch
      }
    }
    if (s == kPaused && t->v.Sending && lan) {
      if (whole && t->local == kPaused && lan->wholePause == 0) {
        return Ok();  // an individual pause stays individual
      }
      lan->wholePause = 0;
      if (whole) {
        lan->wholePause = DrawCommand(l, slot);
      }
    }
  }

  if (whole && !t->v.Sending && Current(l, t)) {
    const int64_t n = DrawCommand(l, slot);
    t->groupCommand = std::to_string(n) + "/" + std::string(s);
    t->lastGroup = n;
  }
  Change(l, t, s, false);
  return Ok();
}

void ReleaseGroup(Locked& l, const TaskPtr& t) {
  if (!Current(l, t)) {
    return;
  }
  if (t->v.Sending) {
    if (Live(*t) || !t->groupSource) {
      return;
    }
    auto sources = Collect(l, [&](const TaskPtr& o) {
      return o != t && SameBatch(*o, *t) && Live(*o) && o->groupSource;
    });
    if (!sources.empty()) {
      return;
    }
    auto held = Collect(
        l, [&](const TaskPtr& o) { return SameBatch(*o, *t) && Live(*o) && o->inheritedPause; });
    for (const auto& o : held) {
      o->inheritedPause = false;
      Signal(l, *o);
    }
    return;
  }
  if (!EndsWithPaused(t->groupCommand)) {
    return;
  }
  auto stillPaused = Collect(l, [&](const TaskPtr& o) {
    return o != t && SameBatch(*o, *t) && o->local == kPaused && EndsWithPaused(o->groupCommand);
  });
  if (!stillPaused.empty()) {
    return;
  }
  const int64_t n = NextCommand(l);
  auto group = Collect(
      l, [&](const TaskPtr& o) { return SameBatch(*o, *t) && EndsWithPaused(o->groupCommand); });
  for (const auto& o : group) {
    o->groupCommand = std::to_string(n) + "/" + std::string(kRunning);
    o->lastGroup = n;
    Signal(l, *o);
  }
}

void ApplyRemoteGroup(Locked& l, const TaskPtr& t, std::string_view g, bool peerCancelledBatch) {
  if (!t->v.Sending || !Live(*t) || !Current(l, t)) {
    return;
  }
  const size_t slash = g.find('/');
  if (slash == std::string_view::npos) {
    return;
  }
  const auto number = ParseCommandNumber(g.substr(0, slash));
  if (!number || *number <= 0) {
    return;
  }
  const std::string_view state = g.substr(slash + 1);
  if (*number < t->lastGroup || !IsCommandState(state)) {
    return;
  }
  if (*number == t->lastGroup) {
    t->groupSource = state == kPaused;
    return;
  }
  if (state == kCancelled && peerCancelledBatch && t->lan && t->lan->batchControl &&
      t->lan->stopSend) {
    Status stopped = t->lan->stopSend(true);
    t->lan->stopErr = stopped ? std::nullopt : std::optional<Error>(stopped.error());
  }
  auto batch = Collect(
      l, [&](const TaskPtr& o) { return SameBatch(*o, *t) && Live(*o) && o->lastGroup < *number; });
  for (const auto& o : batch) {
    o->lastGroup = *number;
    o->groupSource = o == t && state == kPaused;
    if (state == kCancelled) {
      Change(l, o, kCancelled, true);
    } else {
      o->inheritedPause = state == kPaused;
      Signal(l, *o);
    }
  }
}

}  // namespace internal

using internal::Locked;

Status Task::Control(const std::string& state) const {
  if (!task_) {
    return Ok();
  }
  Locked l(*core_);
  if (auto st = internal::PersistLocalGapCancel(l, task_, state); !st) {
    return st;
  }
  internal::Change(l, task_, state, false);
  return Ok();
}

Status Registry::Apply(const std::vector<std::string>& ids, const std::string& state, bool whole) {
  Locked l(*core_);
  std::optional<int64_t> slot;
  std::optional<Error> joined;
  for (const auto& id : ids) {
    auto it = core_->taskIndex.find(id);
    if (it == core_->taskIndex.end() || it->second.size() != 1) {
      continue;
    }
    internal::TaskPtr t = it->second.front();
    if (Status st = internal::ApplyLocked(l, t, state, whole, slot); !st) {
      joined = joined ? Error::Join(*joined, st.error()) : st.error();
    }
  }
  if (joined) {
    return Fail(*joined);
  }
  return Ok();
}

Status Task::Wait(const Context& ctx) const {
  auto contextStatus = [&]() -> Status {
    if (auto err = ctx.Err()) {
      return murvane::Fail(*err);
    }
    return Ok();
  };
  if (!task_) {
    return contextStatus();
  }
  for (;;) {
    std::string local;
    bool remotePaused = false;
    std::shared_ptr<ChangeSignal> changed;
    uint64_t generation = 0;
    {
      Locked l(*core_);
      local = task_->local;
      remotePaused = internal::RemotePaused(*task_);
      changed = task_->changed;
      generation = changed->Generation();
    }
    if (local == kFailed) {
      return murvane::Fail(std::string(kMsgInterrupted));
    }
    if (local == kCancelled) {
      return murvane::Fail(ErrCancelled);
    }
    if (local != kPaused && !remotePaused) {
      return contextStatus();
    }
    auto watch = changed->NewerThan(generation);
    if (WaitAny({&ctx.Done(), &watch}) == std::optional<size_t>(0)) {
      return contextStatus();
    }
  }
}

TaskReader::TaskReader(std::shared_ptr<internal::Core> core,
                       std::shared_ptr<internal::TaskState> task, Context ctx, ReadFunc inner)
    : core_(std::move(core)),
      task_(std::move(task)),
      ctx_(std::move(ctx)),
      inner_(std::move(inner)) {}

ReadResult TaskReader::Read(std::span<uint8_t> buf) {
  Task t = Registry::Wrap(core_, task_);
  if (Status st = t.Wait(ctx_); !st) {
    return {0, st.error()};
  }
  ReadResult r = inner_(buf);
  t.Add(static_cast<int64_t>(r.n));
  return r;
}

TaskReader Task::Reader(const Context& ctx, ReadFunc inner) const {
  return TaskReader(core_, task_, ctx, std::move(inner));
}

bool Task::Held() const {
  if (!task_) {
    return false;
  }
  Locked l(*core_);
  const bool paused = task_->local == kPaused || task_->remote == kPaused || task_->inheritedPause;
  return paused && l.Mono() - task_->timeSeen < internal::kHeldWindow;
}

std::pair<Context, CancelFunc> Task::Bind(const Context& ctx) const {
  auto bound = WithCancel(ctx);
  if (!task_) {
    return bound;
  }
  Locked l(*core_);
  task_->cancel = bound.second;
  if (task_->local == kCancelled) {
    bound.second();
  }
  return bound;
}

}  // namespace murvane::transfer
