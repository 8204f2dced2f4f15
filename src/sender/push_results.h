// What the sender's routes report of a batch: the name the user knows the
// receiver by, and the result of a batch the tunnel delivered.
#pragma once

#include <string>

#include "p2p/send.h"
#include "protocol/records.h"
#include "sender/sender.h"

namespace murvane::sender {

// The receiver's name, or its device id when it has none.
[[nodiscard]] std::string TargetName(const protocol::DeviceInfo& target);

// The result of a batch the tunnel took whole.
[[nodiscard]] PushResult P2PPushResult(const p2p::BatchResult& sent, const std::string& batchID,
                                       const protocol::DeviceInfo& target);

}  // namespace murvane::sender
