// The tray's pull command until the pull shortcut and the source choice
// exist: it pulls from the configured default source when the candidates
// list it, waits (bounded by the root context) for the outcome and reports
// it, or the refusal, through notify; without a listed default it logs
// "clipboard pull not available".
//
//   parts.phone = app::defaultPullCommand(*phonePull);
#pragma once

#include "app/pull/phone_pull.h"
#include "app/startup/neighbours.h"

namespace murvane::app {

[[nodiscard]] phonePullFns defaultPullCommand(desktopPhonePull& owner);

}  // namespace murvane::app
