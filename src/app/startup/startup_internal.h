// Between the entry (roles, lock, second instance) and the tray instance.
#pragma once

#include <optional>

#include "app/startup/startup.h"
#include "core/error.h"

namespace murvane::app {

// Tray start-up steps 1 to 31 for plan; lockError is the lock's creation
// failure when the tray runs without the lock. The exit status.
[[nodiscard]] int runTrayInstance(const launchPlan& plan, startupParts& parts,
                                  std::optional<Error> lockError);

}  // namespace murvane::app
