// Internals of tracked LAN sends shared with the receipt queries: the
// identity rule of a tracked item, the sizes that shape an item's send and
// the check that a tracked item's task runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "sender/readers.h"
#include "sender/receipt.h"

namespace murvane::sender {

class Sender;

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

// The check of a tracked item's task, which the registry may run on any
// thread at any time: ErrChannelUnavailable once the sender is gone, else
// the endpoint's check, with the sender held while it runs.
[[nodiscard]] std::function<Status()> trackedTaskCheck(std::weak_ptr<Sender> sender,
                                                       receiptEndpoint ep);

}  // namespace murvane::sender
