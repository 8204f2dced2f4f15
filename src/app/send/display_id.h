// The identity of a request's display row.
#pragma once

#include <string>

#include "core/result.h"

namespace murvane::app {

// "display_" and 32 lower-case hex digits; fails when the random source does.
[[nodiscard]] Result<std::string> newDisplayID();

}  // namespace murvane::app
