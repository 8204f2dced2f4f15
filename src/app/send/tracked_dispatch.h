// Tracked LAN sends of the send flow (windowsSends::prepareDelivery,
// initDelivery, dispatchTracked in send_flow.h): the helpers they share with
// the user's actions on a record.
//
//   record.Target = deliveryTarget(device);   // "Phone · …bc"
#pragma once

#include <string>

#include "protocol/records.h"

namespace murvane::app {

// The receiver's label: its name ("设备" when it has none or the name is
// its id), " · " and the tail of its id.
[[nodiscard]] std::string deliveryTarget(const protocol::DeviceInfo& device);

}  // namespace murvane::app
