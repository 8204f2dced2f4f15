// The tray's pull command: the pull key of the owner, given the send flow's
// candidates, the relay consent made from the channel dialog's pull form,
// and the balloon the tray shows.
//
//   parts.phone = app::pullShortcutCommand(*phonePull);
#pragma once

#include "app/pull/phone_pull.h"
#include "app/startup/neighbours.h"

namespace murvane::app {

[[nodiscard]] phonePullFns pullShortcutCommand(desktopPhonePull& owner);

}  // namespace murvane::app
