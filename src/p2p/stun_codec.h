// STUN Binding messages and candidate addresses, without sockets.
//
// A candidate is "a.b.c.d:port" or "[v6]:port" with the IPv6 address in its
// canonical compressed form. ParseSTUNBindingResponse reads the mapped
// address of a Binding Success Response: an XOR-MAPPED-ADDRESS wins at once,
// a MAPPED-ADDRESS is only the fallback (the last one seen); IPv4 mappings
// count whether public or private, IPv6 mappings only inside 2000::/3. It
// never reads past the datagram, whatever its length fields claim.
// resolveCandidateAddrs and publicFamilies read the candidate lists a peer
// sends: literal addresses only, nothing is looked up.
//
//   auto request = p2p::BuildSTUNBindingRequest(id);       // 20 bytes
//   auto mapped = p2p::ParseSTUNBindingResponse(datagram, id);
//   if (mapped) candidates.push_back(*mapped);              // "203.0.113.5:40000"
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace murvane::p2p {

inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
inline constexpr size_t kSTUNHeaderSize = 20;
inline constexpr uint16_t STUNBindingRequest = 0x0001;
inline constexpr uint16_t STUNBindingSuccessResponse = 0x0101;
inline constexpr uint16_t STUNMappedAddress = 0x0001;
inline constexpr uint16_t STUNXorMappedAddress = 0x0020;

using STUNTransactionID = std::array<uint8_t, 12>;
using STUNRequest = std::array<uint8_t, kSTUNHeaderSize>;

// Type 0x0001, length 0, the magic cookie, the transaction id.
[[nodiscard]] STUNRequest BuildSTUNBindingRequest(const STUNTransactionID& id);

// The mapped address of a Binding Success Response to the request with this
// transaction id, as a candidate; nullopt for anything else.
[[nodiscard]] std::optional<std::string> ParseSTUNBindingResponse(std::span<const uint8_t> datagram,
                                                                  const STUNTransactionID& id);

// Global unicast IPv4 (not 0.0.0.0, 255.255.255.255, 127/8, 224/4,
// 169.254/16) outside the private ranges and 100.64.0.0/10.
[[nodiscard]] bool IsPublicIPv4(const boost::asio::ip::address_v4& a);
// Inside 2000::/3.
[[nodiscard]] bool IsPublicIPv6(const boost::asio::ip::address_v6& a);

// "a.b.c.d:port", or "[v6]:port" with the canonical IPv6 text (lower-case,
// the first longest run of two or more zero groups as "::").
[[nodiscard]] std::string FormatCandidate(const boost::asio::ip::address& a, uint16_t port);

// The addresses worth sending to, in input order without repeats: each text
// trimmed and parsed as a literal address and port (IPv6 in brackets); host
// names, port 0 and IPv6 zones dropped; an IPv4-mapped IPv6 address taken as
// IPv4; only global unicast (private ranges included) or loopback kept.
[[nodiscard]] std::vector<boost::asio::ip::udp::endpoint> resolveCandidateAddrs(
    const std::vector<std::string>& candidates);

// Bits of publicFamilies.
inline constexpr int PublicFamilyIPv4 = 1;
inline constexpr int PublicFamilyIPv6 = 2;

// Which public families a candidate list holds (of its resolvable entries).
[[nodiscard]] int publicFamilies(const std::vector<std::string>& candidates);

}  // namespace murvane::p2p
