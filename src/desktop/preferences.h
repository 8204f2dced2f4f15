// The preference actions of the desktop window, stored through the
// configuration store. Only hiding and showing a device is served so far;
// every other action answers "未知的设置操作".
//
//   app::command cmd{.Action = "hide", .ID = id, .Version = gen, .Flag = true};
//   if (auto st = desktop::setDesktopPreference(store, cmd); !st) show(st.error());
#pragma once

#include "app/peers/desktop_peers.h"
#include "config/store.h"
#include "core/result.h"

namespace murvane::desktop {

// "hide": ID must name another device than this PC; the change runs
// through app::updateDesktopPeer. Flag true hides a shown device, Flag
// false shows a hidden one again and marks it added so that it stays
// listed while offline; anything else changes nothing and succeeds.
[[nodiscard]] Status setDesktopPreference(config::Store& store, const app::command& cmd);

}  // namespace murvane::desktop
