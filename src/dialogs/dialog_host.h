// dialogHost: what the native dialogs need of the one UI thread, so that
// they run on the GTK tray (hostOf) and on recording pieces in tests alike:
// posting an action there, the loop's timers, the screen, the window
// factory, and the tray's stop signal. A task that needs a dialog posts
// its creation and waits on the answer the dialog itself gives when it
// ends (`call`); nothing on the UI thread ever waits for a dialog.
//
// Every open dialog registers how it ends; when the tray's loop has ended
// (its stop signal fires on the UI thread) each one still open is ended
// that way, so that no waiting task is left behind.
//
//   auto host = dialogs::hostOf(tray);
//   auto got = host->call<int>(ctx, [](shell::uiReply<int> reply) { reply.complete(7); });
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "core/context.h"
#include "core/result.h"
#include "core/signals.h"
#include "platform/ui_dialog_window.h"
#include "platform/ui_loop.h"
#include "platform/ui_screen.h"
#include "shell/ui_call.h"

namespace murvane::shell {
class trayApp;
}

namespace murvane::dialogs {

class dialogHost : public std::enable_shared_from_this<dialogHost> {
 public:
  struct parts {
    // Queues fn for the UI thread; a dropped post destroys fn unrun.
    std::function<void(std::function<void()>)> post;
    platform::UiLoop* loop = nullptr;
    platform::Screen* screen = nullptr;
    platform::DialogWindowFactory makeWindow;
    // Fired on the UI thread once the loop has ended.
    std::shared_ptr<Latch> stopped;
    // Kept alive with the host (the tray whose loop and screen these are).
    std::shared_ptr<void> owner;
  };
  explicit dialogHost(parts p);
  ~dialogHost();
  dialogHost(const dialogHost&) = delete;
  dialogHost& operator=(const dialogHost&) = delete;

  [[nodiscard]] bool onUiThread() const { return parts_.loop->onUiThread(); }
  [[nodiscard]] platform::UiLoop& loop() const { return *parts_.loop; }
  [[nodiscard]] platform::Screen& screen() const { return *parts_.screen; }
  [[nodiscard]] std::unique_ptr<platform::DialogWindow> makeWindow(
      const platform::DialogWindowOptions& o) const {
    return parts_.makeWindow ? parts_.makeWindow(o) : nullptr;
  }

  // Runs start on the UI thread and waits for its reply, or for ctx. An
  // error on the UI thread itself, when the post is dropped, or when the
  // reply goes unanswered.
  template <class T>
  [[nodiscard]] Result<T> call(const Context& ctx, std::function<void(shell::uiReply<T>)> start) {
    if (onUiThread()) return Fail(shell::errOnUIThread());
    auto state = std::make_shared<shell::replyState<T>>();
    parts_.post([start = std::move(start), reply = shell::uiReply<T>(state)] { start(reply); });
    if (WaitAny({&state->done, &ctx.Done()}) != 0) {
      return Fail(ctx.Err().value_or(shell::errNoAnswer()));
    }
    std::lock_guard lock(state->mu);
    return std::move(*state->value);
  }

  // UI thread: an open dialog's end for when the loop ends; the id takes it
  // back when the dialog ends by itself.
  using dialogId = uint64_t;
  dialogId track(std::function<void()> endAtLoopEnd);
  void untrack(dialogId id);
  [[nodiscard]] size_t openDialogs() const { return open_.size(); }
  // UI thread: ends every open dialog (the loop's end).
  void endAll();

 private:
  parts parts_;
  std::map<dialogId, std::function<void()>> open_;  // UI thread only
  dialogId next_ = 1;
  Latch::CallbackId onStopped_ = 0;
};

// The host of the running GTK tray: its loop, screen and posts, GTK
// dialog windows; null without a running tray.
[[nodiscard]] std::shared_ptr<dialogHost> hostOf(const std::shared_ptr<shell::trayApp>& tray);

}  // namespace murvane::dialogs
