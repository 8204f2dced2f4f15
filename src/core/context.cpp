#include "core/context.h"

#include <mutex>
#include <utility>

namespace murvane {

const Error ErrContextCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  Clock* clock = nullptr;
  std::optional<MonoTime> deadline;
  const void* key = nullptr;
  std::any value;

  // Cancellation state; `done` is shared with children that do not cancel on
  // their own (value and clock children), so they end exactly with us.
  std::shared_ptr<Latch> done;
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<std::optional<Error>> err;
  std::shared_ptr<std::optional<Error>> cause;

  // False for the root and its data children: nothing can end them, so
  // children need not register with them.
  bool can_end = true;
  Latch::CallbackId parent_callback = 0;
  std::shared_ptr<Timer> timer;
};

namespace {

using State = Context::State;

std::shared_ptr<State> MakeRoot() {
  auto s = std::make_shared<State>();
  s->clock = &SystemClock();
  s->done = std::make_shared<Latch>();
  s->mu = std::make_shared<std::mutex>();
  s->err = std::make_shared<std::optional<Error>>();
  s->cause = std::make_shared<std::optional<Error>>();
  s->can_end = false;
  return s;
}

// Ends s with err and cause; false when it had already ended.
bool End(const std::shared_ptr<State>& s, const Error& err, const Error& cause) {
  std::shared_ptr<Timer> timer;
  Latch::CallbackId parent_callback = 0;
  {
    std::lock_guard lock(*s->mu);
    if (s->err->has_value()) {
      return false;
    }
    *s->err = err;
    *s->cause = cause;
    timer = std::move(s->timer);
    parent_callback = std::exchange(s->parent_callback, 0);
  }
  if (timer) {
    timer->Stop();
  }
  if (s->parent && parent_callback != 0) {
    s->parent->done->RemoveCallback(parent_callback);
  }
  s->done->Fire();
  return true;
}

std::pair<std::optional<Error>, std::optional<Error>> ReadEnd(const State& s) {
  std::lock_guard lock(*s.mu);
  return {*s.err, *s.cause};
}

// A child with its own cancellation that follows the parent's end.
std::shared_ptr<State> NewCancelChild(const std::shared_ptr<State>& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent;
  s->clock = parent->clock;
  s->deadline = parent->deadline;
  s->done = std::make_shared<Latch>();
  s->mu = std::make_shared<std::mutex>();
  s->err = std::make_shared<std::optional<Error>>();
  s->cause = std::make_shared<std::optional<Error>>();
  if (!parent->can_end) {
    return s;
  }
  // The parent holds the child until one of them ends, so callbacks on the
  // child still run when the parent ends after the caller dropped its handle.
  // The child drops this registration when it ends first.
  std::weak_ptr<State> weak_parent = parent;
  Latch::CallbackId id = parent->done->OnFire([s, weak_parent] {
    auto p = weak_parent.lock();
    if (!p) {
      return;
    }
    auto [err, cause] = ReadEnd(*p);
    if (err) {
      End(s, *err, cause ? *cause : *err);
    }
  });
  // The parent may end on another thread before the id is stored; the
  // callback has then run and there is nothing left to remove.
  std::lock_guard lock(*s->mu);
  if (!s->err->has_value()) {
    s->parent_callback = id;
  }
  return s;
}

// A child that shares the parent's cancellation and only adds data.
std::shared_ptr<State> NewDataChild(const std::shared_ptr<State>& parent) {
  // The copy reads fields that End changes under the parent's lock (its
  // timer and parent registration), so it is taken under that lock too: a
  // value may be added to a context that another thread is cancelling.
  std::shared_ptr<State> s;
  {
    std::lock_guard lock(*parent->mu);
    s = std::make_shared<State>(*parent);
  }
  s->parent = parent;
  s->key = nullptr;
  s->value.reset();
  s->parent_callback = 0;
  s->timer.reset();
  return s;
}

}  // namespace

struct CancelFunc::State {
  std::weak_ptr<Context::State> ctx;
};

void CancelFunc::operator()() const { (*this)(ErrContextCanceled); }

void CancelFunc::operator()(const Error& cause) const {
  if (!state_) {
    return;
  }
  auto st = std::static_pointer_cast<CancelFunc::State>(state_);
  if (auto ctx = st->ctx.lock()) {
    End(ctx, ErrContextCanceled, cause);
  }
}

Context Context::Background() {
  static std::shared_ptr<State> root = MakeRoot();
  return Context(root);
}

Latch& Context::Done() const { return *state_->done; }

std::optional<Error> Context::Err() const { return ReadEnd(*state_).first; }

std::optional<Error> Context::Cause() const { return ReadEnd(*state_).second; }

std::optional<MonoTime> Context::Deadline() const { return state_->deadline; }

Clock& Context::clock() const { return *state_->clock; }

Latch::CallbackId Context::OnDone(std::function<void()> fn) const {
  return state_->done->OnFire(std::move(fn));
}

bool Context::RemoveOnDone(Latch::CallbackId id) const { return state_->done->RemoveCallback(id); }

const std::any* Context::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && s->value.has_value()) {
      return &s->value;
    }
  }
  return nullptr;
}

Status Context::SleepFor(Duration d) const {
  if (auto err = Err()) {
    return Fail(*err);
  }
  if (d <= Duration::zero()) {
    return Ok();
  }
  if (WaitAny({state_->done.get()}, d, *state_->clock).has_value()) {
    return Fail(*Err());
  }
  return Ok();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewCancelChild(parent.state_);
  auto cancel_state = std::make_shared<CancelFunc::State>();
  cancel_state->ctx = s;
  return {Context(s), CancelFunc(cancel_state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  if (s->deadline && *s->deadline <= deadline) {
    return {ctx, cancel};  // the parent ends first anyway
  }
  s->deadline = deadline;
  Duration left = deadline - s->clock->Monotonic();
  if (left <= Duration::zero()) {
    End(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  auto timer = s->clock->AfterFunc(left, [s] { End(s, ErrDeadlineExceeded, ErrDeadlineExceeded); });
  {
    std::lock_guard lock(*s->mu);
    if (!s->err->has_value()) {
      s->timer = timer;
      timer.reset();
    }
  }
  if (timer) {
    timer->Stop();  // ended while we were arming it
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Monotonic() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = NewDataChild(parent.state_);
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

Context WithClock(const Context& parent, Clock& clock) {
  auto s = NewDataChild(parent.state_);
  s->clock = &clock;
  return Context(s);
}

}  // namespace murvane
