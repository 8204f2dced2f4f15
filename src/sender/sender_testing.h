// Seams of the sender for tests only: the channel step in place of
// routeBatch, the LAN probe's budget, the relay stage in place of
// sendBatchRelay, a LAN recovery starter, and the windows and delays of LAN
// recovery. The program never includes this header.
//
//   SetChannelForTesting(*s, [&](const Context&, const std::string&, auto& items, auto&) {
//     return PushOutcome{};
//   });
//   SetLANTimingsForTesting(*s, lanRecoveryTimings{.attemptLimit = 1s});
#pragma once

#include "core/clock.h"
#include "sender/internal.h"
#include "sender/lan_timings.h"
#include "sender/sender.h"

namespace murvane::sender {

// Installed before the first send, without a lock.
void SetChannelForTesting(Sender& s, senderEngine::ChannelFunc channel);
void SetLANProbeTimeoutForTesting(Sender& s, Duration d);
void SetRelayForTesting(Sender& s, senderEngine::RelayFunc relay);
void SetLANRecoveryForTesting(Sender& s, senderEngine::LANRecoveryFunc recovery);
void SetLANTimingsForTesting(Sender& s, const lanRecoveryTimings& t);

}  // namespace murvane::sender
