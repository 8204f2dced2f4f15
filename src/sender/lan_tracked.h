// Internals of tracked LAN sends shared with the receipt queries: the
// identity rule of a tracked item and the sizes that shape an item's send.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "sender/readers.h"

namespace murvane::sender {

// The hash of a tracked item goes in steps of this size, so a pause or a
// cancel acts within one step.
inline constexpr int64_t kTrackedHashStep = 4 * 1024 * 1024;
// A fresh item above this size (that is not text) can take many requests,
// so it gets a rejoin record.
inline constexpr int64_t kTrackedRejoinFloor = 8 * 1024 * 1024;

// (batch id, index, total, size, digest) names a tracked item: "b_" and 32
// lower-case hex digits, 0 <= index < total, size >= 0, and a digest of 64
// lower-case hex digits.
[[nodiscard]] bool validTrackedItem(std::string_view batchID, int64_t index, int64_t total,
                                    int64_t size, std::string_view digest);

}  // namespace murvane::sender
