// The pairing link a phone scans to join this PC's pairing group.
//
// BuildPairURI writes "murvane://pair?" and the parameters url, token,
// target_id, target_name, lan and fp in that order; url and token are always
// present, the others only when non-empty after trimming. Every value is
// trimmed of white space and query-escaped. The link carries the pairing
// token: never log it.
//
//   auto net = config::NetworkConfig(store.Get());
//   std::string link = config::BuildPairURI("192.168.1.20:18443", fp, net);
//   auto png = config::EncodePNG(link, 0);
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace murvane::config {

// Pass the network view (NetworkConfig) so that a switched-off or invalid
// server address gives an empty url.
[[nodiscard]] std::string BuildPairURI(std::string_view lan, std::string_view fingerprint,
                                       const Config& cfg);

// Query escaping: ASCII letters, digits and "-_.~" kept, a space becomes
// "+", every other byte "%XX" with upper-case hex digits.
[[nodiscard]] std::string QueryEscape(std::string_view value);

}  // namespace murvane::config
