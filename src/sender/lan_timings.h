// The windows and delays of LAN recovery in one record, so that tests can
// shorten them all at once (SetLANTimingsForTesting, sender/sender_testing.h).
#pragma once

#include <chrono>

#include "core/clock.h"

namespace murvane::sender {

struct lanRecoveryTimings {
  // The gap wait between two items: its window (renewed whenever the
  // receiver answers), the first retry delay, the delay after an answer, the
  // limit of one exchange, the total limit of the gap ends, and how recent a
  // confirmed gap may be to spare the next wait step its round trip.
  Duration gapWindow = std::chrono::seconds(90);
  Duration gapFirstDelay = std::chrono::milliseconds(250);
  Duration gapReachedDelay = std::chrono::milliseconds(350);
  Duration gapPing = std::chrono::milliseconds(1500);
  Duration gapEnd = std::chrono::milliseconds(1500);
  Duration gapRecent = std::chrono::milliseconds(350);
  // The cap of every doubling delay.
  Duration maxDelay = std::chrono::seconds(4);
  // The gap watch's check period; the wait for the next item.
  Duration watchPeriod = std::chrono::milliseconds(200);
  Duration nextWindow = std::chrono::seconds(90);
  Duration nextFirstDelay = std::chrono::milliseconds(250);
  Duration nextPing = std::chrono::milliseconds(1500);
  // One chunk's recovery budget, its first retry delay and the limit of
  // one attempt.
  Duration chunkBudget = std::chrono::seconds(90);
  Duration chunkFirstDelay = std::chrono::milliseconds(250);
  Duration attemptLimit = std::chrono::seconds(25);
  // The rejoin search: how long a result serves, how far apart searches
  // are, each probe's client limit and the rediscovery's limit.
  Duration searchReuse = std::chrono::seconds(1);
  Duration searchSpacing = std::chrono::milliseconds(250);
  Duration probeLimit = std::chrono::milliseconds(1500);
  Duration rediscoveryLimit = std::chrono::seconds(2);
  // A receipt query or resume request of the tracked send.
  Duration queryLimit = std::chrono::seconds(5);
};

}  // namespace murvane::sender
