#include "desktop/preferences.h"

#include <algorithm>
#include <string>

#include "config/peer_groups.h"
#include "desktop/device_messages.h"

namespace murvane::desktop {

namespace {

// Hides or shows cmd.ID; false when it already is as asked.
bool applyHidden(config::Config& c, const app::command& cmd) {
  const bool hidden = c.Hidden(cmd.ID);
  if (cmd.Flag && !hidden) {
    c.HiddenDeviceIDs.push_back(cmd.ID);
    return true;
  }
  if (!cmd.Flag && hidden) {
    std::string name;
    if (auto route = c.Routes.find(cmd.ID); route != c.Routes.end()) name = route->second.Name;
    config::AddWindowsPeer(c, cmd.ID, name, "");
    std::erase(c.HiddenDeviceIDs, cmd.ID);
    return true;
  }
  return false;
}

Status setHidden(config::Store& store, const app::command& cmd) {
  if (cmd.ID.empty() || cmd.ID == store.Get().DeviceID) {
    return Fail(messages::kChooseOtherDevice);
  }
  return app::updateDesktopPeerIf(
      store, [&](config::Config& c) { return applyHidden(c, cmd); }, cmd);
}

}  // namespace

Status setDesktopPreference(config::Store& store, const app::command& cmd) {
  if (cmd.Action == app::kActionHide) return setHidden(store, cmd);
  return Fail(messages::kUnknownPreference);
}

}  // namespace murvane::desktop
