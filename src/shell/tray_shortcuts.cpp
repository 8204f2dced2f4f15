// trayApp's keyboard shortcuts: binding the shortcut machinery to the
// port's keyboard at construction, the set-up at start and the clean-up,
// firing an action, the two entry points other threads call (apply in
// stages around the caller's save, capture on and off) and the UI-thread
// call they go through, and the desktop window record.
#include <atomic>

#include "core/executor.h"
#include "core/log.h"
#include "shell/shell_window.h"
#include "shell/tray_app.h"

namespace murvane::shell {

namespace {

// Connects the shortcut state, the key grabs and the selection guard to the tray's UI thread. Key
// events go into shortcuts_, and an action that fires comes back through fireShortcut; when the
// active window or the bindings change, followActiveWindow works out anew which keys to hold.
// Calls from other threads take shortcutMu_ and reach the UI thread through shortcutOnUI, with the
// caller's save run between two such calls so that it does not hold up the loop. bindShortcuts has
// to come before setUpShortcuts, which relies on the parts it creates.
constexpr std::chrono::seconds kCaptureNotice{30};

// The text names both failures, but the cause kept is the rollback's, so code that looks at the
// cause sees that one and not the first.
Error withRollback(const Error& first, const Error& rollback) {
  return Error::WithCause(first.message() + "；回滚失败: " + rollback.message(), rollback);
}

}  // namespace

void trayApp::bindShortcuts() {
  shortcuts_.stopSelection = [this] {
    if (guard_) (void)guard_->stop();
  };
  shortcuts_.dispatch.fire = [this](int action, uint64_t window, uint32_t time) {
    fireShortcut(action, window, time);
  };
  shortcuts_.dispatch.isDesktopWindow = [this](uint64_t w) { return isDesktopWindow(w); };
  platform::GlobalKeys* keys = port_.keys.get();
  // What is set above works without a keyboard. From here on one is needed; without it grabs_ and
  // guard_ stay null, which is why their users test them first.
  if (keys == nullptr) return;
  grabs_ =
      std::make_unique<keyGrabTable>(*keys, [this](uint32_t k) { shortcuts_.forgetKeycode(k); });
  shortcuts_.ops = grabs_->ops();
  shortcuts_.dispatch.keycodeFor = [keys](uint32_t vk) { return keys->keycodeForVK(vk); };
  shortcuts_.dispatch.superDown = [keys] { return keys->superDown(); };
  shortcuts_.dispatch.foreground = [keys] { return keys->activeWindow(); };
  shortcuts_.dispatch.isShell = [keys](uint64_t w) { return isShellWindow(*keys, w); };
  guard_ = std::make_unique<selectionGuard>(guardDeps{
      .loop = *port_.loop,
      .clock = *port_.clock,
      .post = [this](std::function<void()> fn) { postUI(std::move(fn)); },
      .go = [](std::function<void()> fn) { DefaultExecutor().Go(std::move(fn)); },
      .source = port_.selection.get(),
      .lastInputAtMost =
          [this](uint32_t t) {
            // With no raw mouse there is no time to compare, so the answer is false and missing
            // evidence does not pass for the absence of later input.
            platform::RawMouse* raw = rawMouse();
            return raw != nullptr && inputAtMost(raw->lastEventTime(), t);
          },
      .isShell = [keys](uint64_t w) { return isShellWindow(*keys, w); },
      .capture = [this] { return shortcuts_.st.capture; },
      .watchForeground =
          [this](std::function<void()> fn) {
            // Ids only count up, so a late unwatch with an old id cannot erase a newer watcher.
            const uint64_t id = ++nextWatcher_;
            activeWatchers_[id] = std::move(fn);
            return id;
          },
      .unwatchForeground =
          [this](uint64_t id) {
            activeWatchers_.erase(id);
            return true;
          },
      .send =
          [this](std::vector<std::string> paths) {
            if (cb.OnSendSelection) cb.OnSendSelection(paths);
          },
      .notice =
          [this] { postUI([this] { balloon(kSelectionNoticeTitle, kSelectionNoticeText); }); },
  });
}

void trayApp::setUpShortcuts() {
  const config::Config cfg = cb.GetKeys ? cb.GetKeys() : config::Config{};
  const bool any = !cfg.FilesKey.empty() || !cfg.ClipboardKey.empty() || !cfg.PullKey.empty();
  if (!port_.keys) {
    // Logged only if some shortcut is configured; a user without any loses nothing.
    if (any) LogLine("keyboard shortcuts not available");
    return;
  }
  Status started = port_.keys->start([this](const platform::KeyEvent& ev) { shortcuts_.onKey(ev); },
                                     [this] { onActiveWindowChanged(); });
  if (!started) {
    LogLine("keyboard shortcuts not available: " + started.error().message());
    return;
  }
  // Set only after a successful start, so that clean-up stops the keyboard only if it was running.
  keysStarted_ = true;
  // Raw key events tell the file shortcut whether anything was typed after
  // its key.
  if (auto* raw = rawMouse()) (void)raw->open();
  if (!port_.selection) LogLine("file selection reader not available on this desktop");
  if (Status st = shortcuts_.initialize(cfg); !st) {
    // The message is copied into the posted function because st is gone when the balloon is shown.
    // A failure here does not end set-up: the keys to hold are still brought up to date below.
    postUI([this, text = st.error().message()] { balloon("快捷键未生效", text); });
  }
  followActiveWindow();
}

// Takes things down in dependency order. The grabs are released by following an empty set while
// the keyboard still runs, since the table works through port_.keys, and only then is the keyboard
// stopped. The timer id and keysStarted_ are reset, so a second call does not stop either again.
void trayApp::cleanupShortcutsOnUIThread() {
  if (shortcuts_.st.captureTimer != 0) {
    port_.loop->stopTimer(shortcuts_.st.captureTimer);
    shortcuts_.st.captureTimer = 0;
  }
  shortcuts_.cleanup();
  if (grabs_) grabs_->follow({});
  if (keysStarted_) {
    port_.keys->stop();
    keysStarted_ = false;
  }
  activeWatchers_.clear();
}

void trayApp::onActiveWindowChanged() {
  followActiveWindow();
  // The selection guard's watchers (a copy: one may stop its own watch).
  auto watchers = activeWatchers_;
  // A watcher erased by an earlier one in this loop is still called this once, from the copy.
  for (auto& [id, fn] : watchers) {
    if (fn) fn();
  }
}

void trayApp::followActiveWindow() {
  if (!grabs_ || !port_.keys) return;
  grabs_->follow(shortcuts_.hookWants(port_.keys->activeWindow()));
}

bool trayApp::isDesktopWindow(uint64_t window) const {
  uint64_t w = 0;
  int64_t pid = 0;
  {
    // Both values are read under one lock so that they belong to the same report; it is released
    // before the keyboard is asked for the window's facts.
    std::lock_guard lock(desktopMu_);
    w = desktopWindow_;
    pid = desktopPid_;
  }
  if (w == 0 || pid == 0 || window != w || !port_.keys) return false;
  // A window id can pass to another process once its window is gone, so the owner's pid must match
  // too, and an unknown pid counts as no match.
  const auto facts = port_.keys->windowFacts(w);
  return facts.pid && *facts.pid == pid;
}

void trayApp::SetDesktopWindow(uint64_t window, int64_t pid) {
  {
    std::lock_guard lock(desktopMu_);
    // Stored at once, so isDesktopWindow already knows the new pair before the posted part has
    // run.
    desktopWindow_ = window;
    desktopPid_ = pid;
  }
  // The local hook may now hold the clipboard keys for it, and the
  // progress panel stands in for its taskbar entry.
  postUI([this, window, pid] {
    followActiveWindow();
    setDesktopWindowOnUIThread(window, pid);
  });
}

void trayApp::fireShortcut(int action, uint64_t window, uint32_t time) {
  LogLine("shortcut fired: action " + std::to_string(action));
  switch (action) {
    case 0:
      if (cb.OnSendSelection && guard_) guard_->begin(window, time);
      break;
    case 1:
      start(cb.OnPushClipboard);
      break;
    case 2:
      start(cb.OnPullClipboard);
      break;
    default:
      break;
  }
}

// Queues fn for the UI thread and waits until it has answered or the tray has stopped. Called on
// the UI thread it fails straight away, because waiting there would block the very loop that has
// to run the queued entry.
Status trayApp::shortcutOnUI(std::function<Status()> fn) {
  if (port_.loop->onUiThread()) {
    LogLine("shortcut call on the UI thread");
    return Fail("shortcut call on the UI thread");
  }
  struct outcome {
    // Settles who wins when the tray stops during the wait: whoever moves this away from 0. If the
    // entry does, the caller stays for its result; if the caller does, the entry returns without
    // running fn, whose references to the caller's locals would be dead by then.
    std::atomic<uint32_t> state{0};  // 0 waiting, 1 started, 2 abandoned
    std::mutex mu;
    std::optional<Status> result;
    Latch done;
  };
  // Shared, because the queued entry can outlive this call when the caller gives up.
  auto out = std::make_shared<outcome>();
  {
    // The checks and the push share one hold of the lock, so the state tested is the state the
    // entry is queued in.
    std::lock_guard lock(mu_);
    if (!windowCreated_) return Fail("托盘尚未就绪");
    if (closed_) return Fail("托盘已退出");
    pending_.push_back([out, fn = std::move(fn)] {
      uint32_t expected = 0;
      if (!out->state.compare_exchange_strong(expected, 1)) return;
      Status st = fn();
      {
        std::lock_guard l(out->mu);
        out->result = std::move(st);
      }
      out->done.Fire();
    });
  }
  port_.loop->wake();
  if (WaitAny({&out->done, &stopped()}) == 0) {
    std::lock_guard l(out->mu);
    return *out->result;
  }
  uint32_t expected = 0;
  if (!out->state.compare_exchange_strong(expected, 2)) {
    // It started before the tray stopped: its answer is there or coming.
    out->done.Wait();
    std::lock_guard l(out->mu);
    return *out->result;
  }
  return Fail("托盘已退出");
}

// Works in three steps: on the UI thread the new set is prepared and the old one detached, on the
// caller's thread the configuration is saved, and back on the UI thread the stage is committed. A
// failed save rolls the stage back to the old shortcuts. Parsing comes first, so a bad
// configuration changes nothing.
Status trayApp::ApplyShortcuts(const config::Config& cfg, std::function<Status()> save) {
  // Held across the save as well, so no other apply or capture change can come in between stage
  // and commit.
  std::lock_guard serial(shortcutMu_);
  auto bindings = parseShortcuts(cfg);
  if (!bindings) return Fail(bindings.error());
  const bool local = !cfg.HotkeysGlobal;
  shortcutStage stage;
  Status staged = shortcutOnUI([&]() -> Status {
    if (Status s = shortcuts_.recoverOrphans(); !s) return s;
    auto prepared = shortcuts_.prepare(*bindings, local);
    if (!prepared) return Fail(prepared.error());
    stage = std::move(*prepared);
    if (Status d = shortcuts_.detach(stage); !d) {
      Status r = shortcuts_.rollback(stage);
      followActiveWindow();
      if (!r) return Fail(withRollback(d.error(), r.error()));
      return d;
    }
    if (shortcuts_.st.capture) {
      // Nothing of the new set may stay registered while capturing.
      if (Status d = shortcuts_.discard(stage); !d) {
        // Carries just the old entries and hook that were taken away, so this rollback is given
        // none of the new ones that discard has just failed on.
        shortcutStage detachedOnly;
        detachedOnly.removed = stage.removed;
        detachedOnly.removedHook = stage.removedHook;
        Status r = shortcuts_.rollback(detachedOnly);
        if (!r) return Fail(withRollback(d.error(), r.error()));
        return d;
      }
      // The new registrations are already withdrawn; emptying the stage keeps the later commit or
      // rollback from dealing with them again.
      stage.added.clear();
      stage.newHook = false;
      stage.ids.clear();
    }
    followActiveWindow();
    return Ok();
  });
  if (!staged) return staged;
  if (save) {
    if (Status saved = save(); !saved) {
      Status r = shortcutOnUI([&] {
        Status rolled = shortcuts_.rollback(stage);
        followActiveWindow();
        return rolled;
      });
      if (!r) {
        return Fail(Error::WithCause(
            "保存失败: " + saved.error().message() + "；回滚失败: " + r.error().message(),
            r.error()));
      }
      return saved;
    }
  }
  Status committed = shortcutOnUI([&] {
    shortcuts_.commit(stage);
    followActiveWindow();
    return Ok();
  });
  // The save has already happened, for example when the tray stops between the two UI calls, so
  // the message says that the configuration is stored and only its effect is lacking.
  if (!committed) return Fail(Error::Wrap("配置已保存，但快捷键应用失败", committed.error()));
  return Ok();
}

Status trayApp::SetShortcutCapture(bool on) {
  std::lock_guard serial(shortcutMu_);
  return shortcutOnUI([this, on] { return setShortcutCaptureOnUI(on); });
}

Status trayApp::setShortcutCaptureOnUI(bool on) {
  shortcutState& st = shortcuts_.st;
  // Runs before the test for no change, so even a repeated call with the same value retries what
  // was left behind earlier.
  if (Status s = shortcuts_.recoverOrphans(); !s) return s;
  if (on == st.capture) return Ok();
  if (on) {
    if (guard_) (void)guard_->stop();
    // An empty stage brings no new bindings; the same stage goes to rollback if a later step
    // fails.
    shortcutStage none;
    none.local = true;
    if (Status d = shortcuts_.detach(none); !d) {
      Status r = shortcuts_.rollback(none);
      if (!r) return Fail(withRollback(d.error(), r.error()));
      return d;
    }
    if (gesture_ && gesture_->mouseHook.hookHandle != 0) {
      Status removed = hookOps_.remove ? hookOps_.remove(gesture_->mouseHook.hookHandle) : Ok();
      if (!removed) {
        Status r = shortcuts_.rollback(none);
        if (!r) {
          return Fail(Error::WithCause(
              "卸载拖拽监听: " + removed.error().message() + "；回滚失败: " + r.error().message(),
              r.error()));
        }
        return Fail(Error::Wrap("卸载拖拽监听", removed.error()));
      }
      gesture_->mouseHook = {};
    }
    // Set only after the steps that can fail, so every error above leaves capture off.
    st.capture = true;
    if (gesture_) gesture_->legacyHotkeyActive = false;
    if (dropZone_ && dropZone_->visible() && dropZone_->dragDriven()) dropZone_->hide();
    // Fires once, as the callback stops its own timer, and only warns: capture stays on until it
    // is switched off.
    st.captureTimer = port_.loop->startTimer(kCaptureNotice, [this] {
      if (shortcuts_.st.captureTimer != 0) port_.loop->stopTimer(shortcuts_.st.captureTimer);
      shortcuts_.st.captureTimer = 0;
      postUI([this] { balloon("快捷键录制超时", "快捷键仍已暂停，请关闭录制窗口以恢复。"); });
    });
    followActiveWindow();  // the hook holds nothing while capturing
    return Ok();
  }
  if (st.local) {
    // Local bindings need their hook back, but only if there are any and none is installed. Global
    // ones take the other branch and go through prepare and commit again.
    if (!st.active.empty() && st.hook == 0) {
      Result<uint64_t> h = shortcuts_.ops.installHook ? shortcuts_.ops.installHook()
                                                      : Result<uint64_t>(Fail("no hook operation"));
      if (!h) return Fail(Error::Wrap("恢复键盘监听失败", h.error()));
      st.hook = *h;
    }
  } else {
    auto stage = shortcuts_.prepare(st.active, false);
    if (!stage) return Fail(stage.error());
    shortcuts_.commit(*stage);
  }
  st.capture = false;
  if (cb.GetMenuState) {
    const app::MenuState menu = cb.GetMenuState();
    if (Status g = applyHotkeyOnUIThread(menu.HotkeyEnabled, menu.QuickSendHotkey); !g) {
      // Set back so that the next attempt to leave capture is not turned away as no change. What
      // was registered again above is then withdrawn, as shortcuts must stay paused.
      st.capture = true;
      std::vector<std::string> failures;
      std::vector<uint64_t> ids;
      // The ids are copied first because the loop below erases from the map, which would
      // invalidate the iterator in use.
      for (const auto& [id, _] : st.ids) ids.push_back(id);
      for (uint64_t id : ids) {
        Status u = shortcuts_.ops.unregisterKey ? shortcuts_.ops.unregisterKey(id) : Ok();
        if (u) {
          // Only an id that was really released leaves the map; one that failed stays on record.
          st.ids.erase(id);
        } else {
          failures.push_back(u.error().message());
        }
      }
      followActiveWindow();
      if (!failures.empty()) {
        std::string joinedText;
        for (const auto& f : failures) joinedText += (joinedText.empty() ? "" : "；") + f;
        return Fail("拖拽快捷键恢复失败: " + g.error().message() +
                    "；撤销新注册失败: " + joinedText);
      }
      return Fail("拖拽快捷键恢复失败: " + g.error().message() + "；快捷键仍暂停，请重试");
    }
  }
  if (st.captureTimer != 0) {
    port_.loop->stopTimer(st.captureTimer);
    st.captureTimer = 0;
  }
  // Drops key state from before and during capture, so a key whose release went unseen does not
  // count as still held.
  st.pressed.clear();
  st.consumed.clear();
  st.globalDown.clear();
  followActiveWindow();
  return Ok();
}

}  // namespace murvane::shell
