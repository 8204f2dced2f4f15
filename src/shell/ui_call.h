// uiReply: the answer slot of a call made to the UI thread. The action that
// runs there starts its work (a dialog, say) and hands the reply on; the
// reply is completed once, from the work's own response. A reply whose
// every copy is gone unanswered (the action was dropped before it ran, or
// its dialog went with the tray) answers with an error, so a caller never
// waits for ever and never meets a broken promise.
//
//   auto paths = tray.call<std::vector<std::string>>(ctx, [&](auto reply) {
//     dialogs.pickFiles(title, filters, [reply](auto chosen) { reply.complete(chosen); });
//   });
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "core/signals.h"

namespace murvane::shell {

// The error of a call whose action never ran or never answered.
[[nodiscard]] const Error& errNoAnswer();
// The error of a call made on the UI thread itself, which would wait on
// the very thread that has to answer.
[[nodiscard]] const Error& errOnUIThread();

// What the waiting side and the reply share.
template <class T>
struct replyState {
  std::mutex mu;
  std::optional<Result<T>> value;
  Latch done;

  void settle(Result<T> v) {
    {
      std::lock_guard lock(mu);
      if (value) return;  // the first answer stands
      value = std::move(v);
    }
    done.Fire();
  }
};

template <class T>
class uiReply {
 public:
  explicit uiReply(std::shared_ptr<replyState<T>> state)
      : guard_(std::make_shared<guard>(std::move(state))) {}

  void complete(Result<T> v) const { guard_->state->settle(std::move(v)); }

 private:
  struct guard {
    explicit guard(std::shared_ptr<replyState<T>> s) : state(std::move(s)) {}
    ~guard() { state->settle(Fail(errNoAnswer())); }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    std::shared_ptr<replyState<T>> state;
  };
  std::shared_ptr<guard> guard_;
};

}  // namespace murvane::shell
