// Context: cancellation, deadlines and request-scoped values for long or
// blocking work, shaped like the contexts of the code this client talks to.
//
// A context ends when it is cancelled, when its deadline passes or when its
// parent ends. Its Err then says "context canceled" or "context deadline
// exceeded" (ErrContextCanceled / ErrDeadlineExceeded); Cause may carry a more
// specific reason given to the canceller. Done() is a Latch, so it can be
// waited on together with other signals (WaitAny).
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::milliseconds(2500));
//   ctx.OnDone([&] { socket.cancel(); });   // only signal here
//   if (auto err = ctx.Err()) return Fail(*err);
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"
#include "core/signals.h"

namespace murvane {

extern const Error ErrContextCanceled;   // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

// Ends the context it was made with; calling it again does nothing. Call it
// once the work is done: until then the parent keeps the child alive.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a cause: Err stays ErrContextCanceled, Cause returns cause.
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);

 public:
  struct State;

 private:
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  // The root context: never ends, has no deadline and no values.
  [[nodiscard]] static Context Background();

  // Fires when the context ends.
  [[nodiscard]] Latch& Done() const;
  // Why it ended (ErrContextCanceled or ErrDeadlineExceeded), or nullopt.
  [[nodiscard]] std::optional<Error> Err() const;
  // The cause given to the canceller, else the same as Err.
  [[nodiscard]] std::optional<Error> Cause() const;
  [[nodiscard]] bool Alive() const { return !Err().has_value(); }
  // The earliest deadline on this context or an ancestor.
  [[nodiscard]] std::optional<MonoTime> Deadline() const;
  [[nodiscard]] Clock& clock() const;

  // Runs fn when the context ends (at once when it already has). The returned
  // id removes it; fn must only signal.
  Latch::CallbackId OnDone(std::function<void()> fn) const;
  bool RemoveOnDone(Latch::CallbackId id) const;

  // The nearest value stored under key, or nullptr.
  [[nodiscard]] const std::any* Value(const void* key) const;

  // Sleeps up to d (on the context's clock); the context's Err when it ends
  // first.
  [[nodiscard]] Status SleepFor(Duration d) const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  friend Context WithValue(const Context& parent, const void* key, std::any value);
  friend Context WithClock(const Context& parent, Clock& clock);

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A child that ends when cancel is called or the parent ends.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at deadline (on the parent's clock).
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child that carries value under key.
[[nodiscard]] Context WithValue(const Context& parent, const void* key, std::any value);
// A child whose deadlines and sleeps use clock (tests use a FakeClock).
[[nodiscard]] Context WithClock(const Context& parent, Clock& clock);

}  // namespace murvane
