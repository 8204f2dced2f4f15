// The pull key's part of the pull owner: while desktopPhonePull::shortcut
// runs it owns the record through one pullShortcut. The pull task and the
// selection deliver to its queues under the owner's lock and never wait:
// `done` holds one final status (a later delivery replaces a queued one),
// `progress` one wake-up (a second is dropped). The relay consent asks the
// user, in the channel dialog's pull form, before a pull goes through the
// relay.
//
//   auto consent = app::confirmPullRelay(root, candidates, store, dialogs.pullConfirm);
//   owner.shortcut(root, store, candidates, consent, [&](auto& t) { balloon("拉取剪贴板", t); });
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pull/pull_choice.h"
#include "app/startup/neighbours.h"
#include "config/config.h"
#include "config/store.h"
#include "core/context.h"
#include "core/signals.h"
#include "protocol/records.h"

namespace murvane::app {

struct pullShortcut {
  WakeSlot progress;         // the prompt text changed
  WakeSlot doneReady;        // a final status waits in the done queue
  phonePullStatus previous;  // the record's status when the key took over
  uint32_t revision = 0;     // the clipboard's counter when the key fired
  config::Config auth;       // the network view when the key fired

  // Queues s, replacing a status nobody took yet; never blocks.
  void deliver(const phonePullStatus& s);
  // The queued status, if any.
  [[nodiscard]] std::optional<phonePullStatus> takeDone();
  [[nodiscard]] bool doneWaiting();

 private:
  std::mutex doneMu_;
  std::optional<phonePullStatus> done_;
};

// Whether the user agrees to pull from the device through the relay.
using relayConsent = std::function<bool(const protocol::DeviceInfo&)>;

// The consent of the pull key: false at once for a finished ctx or a device
// without id; otherwise dialog asks, with the hint that tells the device
// from its namesakes among the candidates (and the configured aliases),
// and the answer is true only when approved while ctx still lives.
[[nodiscard]] relayConsent confirmPullRelay(
    const Context& ctx, std::function<std::vector<protocol::DeviceInfo>()> devices,
    config::Store& store, relayPullConfirm dialog);

}  // namespace murvane::app
