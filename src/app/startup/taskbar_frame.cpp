// The taskbar button's frame: the registry's running and paused tasks plus
// the flow's own preparing state, so that the button shows activity while a
// send is still being set up and has no task yet. Also the phone pull's
// notice when no device is online.
#include <mutex>

#include "app/messages.h"
#include "app/send/send_flow.h"
#include "app/startup/tray_messages.h"
#include "transfer/task.h"

namespace murvane::app {

std::pair<TaskbarFrame, bool> windowsSends::taskbarFrame() const {
  // The tray's UI thread calls this: never wait for the flow's lock.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return {TaskbarFrame{}, false};
  if (exiting) return {TaskbarFrame{}, true};

  transfer::Registry& registry =
      senderOptions.Registry != nullptr ? *senderOptions.Registry : transfer::DefaultRegistry();
  auto [samples, ok] = registry.TaskbarSnapshot();
  if (!ok) return {TaskbarFrame{}, false};

  bool preparing = pending != nullptr && !pending->expired();
  for (const auto& [sel, cancel] : active) {
    if (preparing) break;
    if (sel != nullptr && sel->displayPhase == messages::kPhaseStarting) preparing = true;
  }
  if (samples.empty() && !preparing) return {TaskbarFrame{}, true};

  if (store == nullptr)
    return {TaskbarProgress(samples, preparing, "all", kDefaultTaskbarColor), true};
  auto options = store->TaskbarOptions();
  if (!options.ok) return {TaskbarFrame{}, false};
  return {TaskbarProgress(samples, preparing, options.scope, options.color), true};
}

void showNoPullDevices(const appCell& cell) { ShowNoOnlineDevices(cell, kTitlePullFailed); }

}  // namespace murvane::app
