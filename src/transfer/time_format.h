// RFC 3339 text for the times shown in task lists.
//
// The text carries the zone offset it is given ("Z" when the offset is zero),
// writes fractional seconds only when they are non-zero (up to nine digits,
// trailing zeros dropped) and writes an absent time as the zero time
// "0001-01-01T00:00:00Z", as the desktop window expects.
//
//   FormatRfc3339(t, 8 * 3600);    // "2023-11-14T22:13:20.5+08:00"
//   FormatRfc3339Local(t);          // with this machine's offset at t
//   FormatRfc3339Local(std::nullopt);  // "0001-01-01T00:00:00Z"
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"

namespace murvane::transfer {

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// t shown at the given offset east of UTC, in seconds (seconds within a
// minute are not shown in the offset).
[[nodiscard]] std::string FormatRfc3339(WallTime t, int offset_seconds);

// The local zone's offset east of UTC at t, in seconds.
[[nodiscard]] int LocalOffsetSeconds(WallTime t);

// t at the local offset; the zero time when t is absent.
[[nodiscard]] std::string FormatRfc3339Local(std::optional<WallTime> t);

}  // namespace murvane::transfer
