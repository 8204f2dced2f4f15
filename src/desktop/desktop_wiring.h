// The desktop window's controller as start-up asks for it (step 24): the
// launcher's record with its action handler, the home probe the policy
// sync feeds, and the functions the application core calls.
//
//   parts.makeDesktop = [](const app::desktopWiring& w) { return desktop::makeDesktopWindow(w); };
#pragma once

#include "app/startup/neighbours.h"
#include "desktop/handler_args.h"

namespace murvane::desktop {

// The handler's arguments over start-up's services; deviceActions stays
// empty until the device edits are bound.
[[nodiscard]] handlerArgs handlerArgsFrom(const app::desktopServices& s, const Context& root);

[[nodiscard]] app::desktopFns makeDesktopWindow(const app::desktopWiring& w);

}  // namespace murvane::desktop
