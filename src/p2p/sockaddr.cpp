#include "p2p/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "p2p/udp_socket.h"

namespace murvane::p2p::internal {

namespace ip = boost::asio::ip;

std::optional<udpEndpoint> FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return udpEndpoint(ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return NormalizeEndpoint(
        udpEndpoint(ip::address_v6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port)));
  }
  return std::nullopt;
}

std::optional<std::pair<sockaddr_storage, socklen_t>> ToSockaddr(const udpEndpoint& to,
                                                                 bool ipv4Socket) {
  sockaddr_storage ss{};
  ip::address a = NormalizeAddress(to.address());
  if (ipv4Socket) {
    if (!a.is_v4()) {
      return std::nullopt;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(to.port());
    in->sin_addr.s_addr = htonl(a.to_v4().to_uint());
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  ip::address_v6 v6 = a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(to.port());
  auto bytes = v6.to_bytes();
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  in6->sin6_scope_id = static_cast<uint32_t>(v6.scope_id());
  return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
}

}  // namespace murvane::p2p::internal
