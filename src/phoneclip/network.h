// NetworkOf: the pull engine's network parts taken from the program's
// sender (its live and pinned LAN probes) and the process-wide direct
// client for relay pulls.
//
//   phoneclip::Puller puller(phoneclip::NetworkOf(sender));
#pragma once

#include <memory>

#include "phoneclip/pull.h"
#include "sender/sender.h"

namespace murvane::phoneclip {

[[nodiscard]] Network NetworkOf(const std::shared_ptr<sender::Sender>& s);

}  // namespace murvane::phoneclip
