// Identifiers the relay server accepts from outside and the ones it makes.
//
// Every id that reaches a path, a file name or a map key is checked against
// its pattern first, so nothing like "..", "/" or an encoded slash ever gets
// near the disk.
//
//   if (!relayd::ValidDeviceID(to)) return Refuse(w, 400, "INVALID_ID", ...);
//   auto id = relayd::NewID("rc_", 16);   // "rc_" + 32 hex digits
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::relayd {

// ^[A-Za-z0-9_-]{1,128}$: device ids, offer session ids.
[[nodiscard]] bool ValidDeviceID(std::string_view id);
// ^[A-Za-z0-9_-]{1,64}$: group ids from the config file (folder names).
[[nodiscard]] bool ValidGroupID(std::string_view id);
// prefix followed by exactly hexDigits lower-case hex digits.
[[nodiscard]] bool ValidPrefixedHex(std::string_view id, std::string_view prefix, size_t hexDigits);
// "cp_" + 24 hex: a clipboard pull request.
[[nodiscard]] bool ValidClipboardRequestID(std::string_view id);
// prefix + 2*randomBytes lower-case hex digits from the secure random source.
[[nodiscard]] Result<std::string> NewID(std::string_view prefix, size_t randomBytes);

}  // namespace murvane::relayd
