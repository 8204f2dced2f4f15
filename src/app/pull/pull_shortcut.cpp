// The pull key: it owns the pull record while it runs, picks the source by
// itself (the default, the only device, or the picker), starts the pull or
// the selection, turns the prompt texts and the final status into balloons,
// asks the user before a pull goes through the relay, and puts the record's
// status back as it found it.
#include <memory>
#include <mutex>

#include "app/pull/phone_pull.h"
#include "app/pull/pull_messages.h"
#include "app/send/picker_labels.h"
#include "clipboard/win_clipboard.h"
#include "config/peer_groups.h"
#include "core/deferred.h"

namespace murvane::app {

namespace msg = pull_messages;

namespace {

// The "sent" prompt is shown only when nothing else follows within this.
constexpr Duration kSentDelay = std::chrono::seconds(1);

}  // namespace

void pullShortcut::deliver(const phonePullStatus& s) {
  {
    std::lock_guard lock(doneMu_);
    done_ = s;
  }
  (void)doneReady.Post();
}

std::optional<phonePullStatus> pullShortcut::takeDone() {
  std::lock_guard lock(doneMu_);
  std::optional<phonePullStatus> s;
  s.swap(done_);
  return s;
}

bool pullShortcut::doneWaiting() {
  std::lock_guard lock(doneMu_);
  return done_.has_value();
}

relayConsent confirmPullRelay(const Context& ctx,
                              std::function<std::vector<protocol::DeviceInfo>()> devices,
                              config::Store& store, relayPullConfirm dialog) {
  config::Store* s = &store;
  return [ctx, devices = std::move(devices), s,
          dialog = std::move(dialog)](const protocol::DeviceInfo& d) {
    if (!ctx.Alive() || d.device_id.empty() || !dialog) {
      return false;
    }
    const auto listed = devices ? devices() : std::vector<protocol::DeviceInfo>{};
    const std::string hint = confirmationHint(listed, s->Get().Aliases, d);
    auto approved = dialog(ctx, hint, d);
    return approved && *approved && ctx.Alive();
  };
}

void desktopPhonePull::shortcut(const Context& ctx, config::Store& store,
                                const deviceProvider& devices, const relayConsent& consent,
                                const std::function<void(const std::string&)>& notify) {
  auto say = [&notify](const std::string& text) {
    if (notify) {
      notify(text);
    }
  };
  pullShortcut hot;
  hot.auth = store.Network();  // read before mu: the store never runs under it
  // 1.-2. Take the record over, withdrawing a choice offered to the window.
  {
    std::unique_lock lock(mu_);
    if (hot_ != nullptr || cancel_ || !deps_.writer.sequence || !ctx.Alive()) {
      lock.unlock();
      if (ctx.Alive()) {
        say(msg::kShortcutBusy);
      }
      return;
    }
    if (state_.Choice) {
      state_.Choice.reset();
      state_.Message = msg::kCancelled;
    }
    hot.previous = state_;
    hot.revision = deps_.writer.sequence();
    hot_ = &hot;
  }
  // 9. The end step, whichever way the key's run ends.
  Deferred end([&] {
    std::lock_guard lock(mu_);
    if (cancel_) {
      cancel_();
    }
    cancel_ = nullptr;
    valid_ = nullptr;
    hot_ = nullptr;
    state_ = hot.previous;
  });

  // 3.-7. The first command.
  const config::Config& auth = hot.auth;
  command cmd;
  cmd.Version = static_cast<int64_t>(auth.GroupGeneration);
  cmd.ListVersion = auth.WindowsListVersion;
  cmd.Value = auth.ServerURL;
  cmd.State = auth.DefaultPullID.empty() ? "multi" : "pick";
  int counted = 0;
  std::string only;
  for (const auto& d : devices ? devices() : std::vector<protocol::DeviceInfo>{}) {
    if (d.device_id.empty() || d.device_id == auth.DeviceID || auth.Hidden(d.device_id) ||
        config::WindowsRemoved(auth, d.device_id)) {
      continue;
    }
    ++counted;
    only = d.device_id;
    if (!auth.DefaultPullID.empty() && d.device_id == auth.DefaultPullID) {
      cmd.ID = d.device_id;
      cmd.State = "default";
    }
  }
  if (counted == 0) {
    say(msg::kNoOtherDevices);
    return;
  }
  if (auth.DefaultPullID.empty() && counted == 1) {
    cmd.ID = only;
    cmd.State = "sole";
  }
  cmd.PeerVersion = cmd.ID.empty() ? 0 : config::WindowsPeerVersion(auth, cmd.ID);

  // 8. Pull, or select and then pull, until a message ends it.
  while (ctx.Alive()) {
    if (deps_.writer.sequence() != hot.revision) {
      say(clipboard::ErrClipboardChanged.message());
      return;
    }
    auto started = cmd.ID.empty() ? selectOwned(ctx, store, devices, &hot, cmd)
                                  : startOwned(ctx, store, devices, &hot, cmd);
    if (!started) {
      say(started.error().message());
      return;
    }
    auto final = awaitFinal(ctx, hot, say);
    if (!final) {
      return;
    }
    if (!final->Choice) {
      if (!final->Silent && ctx.Alive()) {
        say(final->Message);
      }
      return;
    }
    const pullChoice choice = *final->Choice;
    if (choice.RelayOnly) {
      if (deps_.writer.sequence() != hot.revision) {
        say(clipboard::ErrClipboardChanged.message());
        return;
      }
      if (!ctx.Alive() || !consent || !consent(choice.peer)) {
        return;  // declined or impossible: no balloon
      }
    }
    cmd = command{};
    cmd.State = "chosen";
    cmd.ID = choice.ID;
    cmd.Flag = choice.RelayOnly;
    cmd.Value = choice.Server;
    cmd.Version = static_cast<int64_t>(choice.Group);
    cmd.PeerVersion = choice.PeerVersion;
    cmd.ListVersion = static_cast<uint64_t>(final->ID);
  }
}

std::optional<phonePullStatus> desktopPhonePull::awaitFinal(
    const Context& ctx, pullShortcut& hot, const std::function<void(const std::string&)>& say) {
  // The timer's slot outlives this wait: a timer that fires late posts into
  // a slot nobody reads.
  auto sentDue = std::make_shared<WakeSlot>();
  std::shared_ptr<Timer> timer;
  auto stopTimer = [&] {
    if (timer) {
      (void)timer->Stop();
      timer.reset();
    }
    (void)sentDue->TryTake();
  };
  Deferred stop(stopTimer);
  std::string seen;
  while (true) {
    // In list order: a final status first, the sent timer only when no
    // prompt change is waiting.
    auto which = WaitAny({&hot.doneReady, &hot.progress, sentDue.get(), &ctx.Done()});
    if (!which || *which == 3) {
      return std::nullopt;
    }
    if (*which == 0) {
      if (auto s = hot.takeDone()) {
        return s;
      }
      continue;  // a wake-up whose status an earlier take already had
    }
    if (*which == 1) {
      std::string text;
      {
        std::lock_guard lock(mu_);
        text = state_.Progress;
      }
      if (text == seen) {
        continue;
      }
      seen = text;
      stopTimer();
      if (text == msg::kPromptSent) {
        std::weak_ptr<WakeSlot> slot = sentDue;
        timer = clock().AfterFunc(kSentDelay, [slot] {
          if (auto s = slot.lock()) {
            (void)s->Post();
          }
        });
      } else if (ctx.Alive() && !hot.doneWaiting()) {
        say(text);
      }
      continue;
    }
    // The sent timer.
    timer.reset();
    if (ctx.Alive() && !hot.doneWaiting()) {
      say(msg::kPromptSent);
    }
  }
}

}  // namespace murvane::app
