// OpenShell: asks the desktop to open a file, folder or address the way a
// double-click would (xdg-open), without a shell in between.
//
// The target is passed as the only argument of xdg-open, found on PATH and
// spawned directly: nothing in it is interpreted, and a target that starts
// with "-" is refused so it can never read as an option. The child gets
// /dev/null for its standard streams and no other descriptor of ours. A
// non-zero exit within the first second is reported; after that the child
// is left to finish on its own (and reaped when it does).
//
//   if (auto st = platform::OpenShell(receiveDir); !st) notify(st.error().message());
#pragma once

#include <string_view>

#include "core/result.h"

namespace murvane::platform {

[[nodiscard]] Status OpenShell(std::string_view target);

}  // namespace murvane::platform
