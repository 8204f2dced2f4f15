#include "desktop/device_actions.h"

#include <array>
#include <memory>
#include <string_view>

#include "desktop/edits.h"
#include "desktop/preferences.h"
#include "desktop/repair.h"

namespace murvane::desktop {

namespace {

// The preference actions served through setDesktopPreference.
constexpr std::array<std::string_view, 8> kPreferenceActions = {"toggle",
                                                                "port",
                                                                "threads",
                                                                "appearance",
                                                                "taskbarSettings",
                                                                "dragSettings",
                                                                "sendNoticeSettings",
                                                                "limits"};

bool isPreferenceAction(std::string_view action) {
  for (auto name : kPreferenceActions) {
    if (name == action) return true;
  }
  return false;
}

Result<OrderedJson> nullOr(const Status& st) {
  if (!st) return Fail(st.error());
  return OrderedJson();
}

}  // namespace

deviceActionsFn makeDeviceActions(deviceActionDeps deps) {
  auto shared = std::make_shared<const deviceActionDeps>(std::move(deps));
  return [shared](const app::command& cmd, const config::Config& snapshot) -> Result<OrderedJson> {
    const deviceActionDeps& d = *shared;
    const std::string_view action = cmd.Action;
    if (action == "device") return nullOr(editDevice(d, cmd, snapshot));
    if (action == app::kActionDefault) return nullOr(setDefaultTarget(d, cmd, snapshot));
    if (action == app::kActionHide) return nullOr(hideDevice(d, cmd, snapshot));
    if (action == app::kActionRemoveDevice) {
      return nullOr(removeDesktopPeer(*d.store, d.roster(snapshot).visible, snapshot, cmd));
    }
    if (action == kActionFindRemoved || action == kActionRepairDevice) {
      return repairDesktopPeer(d.context, *d.store, d.discover, cmd);
    }
    if (isPreferenceAction(action)) return nullOr(setDesktopPreference(*d.store, cmd));
    return OrderedJson();
  };
}

}  // namespace murvane::desktop
