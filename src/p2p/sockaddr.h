// Inside the tunnel: socket addresses as the tunnel reports and sends to
// them. An IPv4-mapped source is reported as plain IPv4; an IPv4 target
// goes out in mapped form on a dual-stack socket.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <utility>

#include "p2p/udp_io.h"

namespace murvane::p2p::internal {

[[nodiscard]] std::optional<udpEndpoint> FromSockaddr(const sockaddr_storage& ss, socklen_t len);

// The sockaddr to send to from a socket of the given kind; nullopt when the
// socket cannot reach that family.
[[nodiscard]] std::optional<std::pair<sockaddr_storage, socklen_t>> ToSockaddr(
    const udpEndpoint& to, bool ipv4Socket);

}  // namespace murvane::p2p::internal
