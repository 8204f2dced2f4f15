#include "p2p/stun_codec.h"

#include <cstring>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "p2p/frame_internal.h"

namespace murvane::p2p {

namespace ip = boost::asio::ip;
using internal::GetU16;
using internal::GetU32;
using internal::PutU16;
using internal::PutU32;

namespace {

constexpr uint16_t kPortMask = 0x2112;  // the cookie's high half
constexpr uint8_t kFamilyIPv4 = 1;
constexpr uint8_t kFamilyIPv6 = 2;

bool InPrefix(uint32_t a, uint32_t prefix, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == prefix;
}

bool IsGlobalUnicastIPv4(uint32_t a) {
  return a != 0 && a != 0xFFFFFFFF && !InPrefix(a, 0x7F000000, 8) &&  // loopback
         !InPrefix(a, 0xE0000000, 4) &&                               // multicast
         !InPrefix(a, 0xA9FE0000, 16);                                // link-local
}

bool IsGlobalUnicast(const ip::address& a) {
  if (a.is_v4()) {
    return IsGlobalUnicastIPv4(a.to_v4().to_uint());
  }
  const ip::address_v6 v6 = a.to_v6();
  return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast() && !v6.is_link_local();
}

ip::address Unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

// One mapping attribute's address, or nullopt when the attribute is not one
// that counts. message is the whole datagram (its bytes 4 to 19 mask an
// XOR-mapped IPv6 address).
std::optional<std::string> MappedAddress(bool xored, std::span<const uint8_t> value,
                                         std::span<const uint8_t> message) {
  if (value.size() < 8) {
    return std::nullopt;
  }
  uint8_t family = value[1];
  uint16_t port = GetU16(&value[2]);
  if (xored) {
    port ^= kPortMask;
  }
  if (family == kFamilyIPv6 && value.size() == 20) {
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &value[4], bytes.size());
    if (xored) {
      for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] ^= message[4 + i];
      }
    }
    ip::address_v6 a(bytes);
    if (port == 0 || !IsPublicIPv6(a)) {
      return std::nullopt;
    }
    return FormatCandidate(a, port);
  }
  if (family == kFamilyIPv4) {
    uint32_t a = GetU32(&value[4]);
    if (xored) {
      a ^= kSTUNMagicCookie;
    }
    if (port == 0 || a == 0) {
      return std::nullopt;
    }
    return FormatCandidate(ip::address_v4(a), port);
  }
  return std::nullopt;
}

bool AllOf(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// A literal "address:port" (IPv6 in brackets, no zone); nothing else.
std::optional<ip::udp::endpoint> ParseAddrPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = s.substr(0, colon);
  std::string_view port_text = s.substr(colon + 1);
  bool bracketed = !host.empty() && host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      !AllOf(port_text, "0123456789")) {
    return std::nullopt;
  }
  unsigned port = 0;
  for (char c : port_text) {
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 0xFFFF) {
    return std::nullopt;
  }
  // The resolver functions below stop at a NUL and accept zones; only the
  // characters of a plain literal may reach them.
  boost::system::error_code ec;
  ip::address address;
  if (bracketed) {
    if (!AllOf(host, "0123456789abcdefABCDEF:.")) {
      return std::nullopt;
    }
    address = ip::make_address_v6(std::string(host), ec);
  } else {
    if (!AllOf(host, "0123456789.")) {
      return std::nullopt;
    }
    address = ip::make_address_v4(std::string(host), ec);
  }
  if (ec) {
    return std::nullopt;
  }
  return ip::udp::endpoint(address, static_cast<uint16_t>(port));
}

std::string FormatIPv6(const ip::address_v6& a) {
  if (a.is_v4_mapped()) {
    return "::ffff:" + ip::make_address_v4(ip::v4_mapped, a).to_string();
  }
  auto bytes = a.to_bytes();
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = GetU16(&bytes[2 * i]);
  }
  // The first longest run of at least two zero groups becomes "::".
  int zero_start = -1;
  int zero_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > zero_len) {
      zero_start = i;
      zero_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      i += zero_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

STUNRequest BuildSTUNBindingRequest(const STUNTransactionID& id) {
  STUNRequest out{};
  PutU16(out.data(), STUNBindingRequest);
  PutU16(out.data() + 2, 0);
  PutU32(out.data() + 4, kSTUNMagicCookie);
  std::memcpy(out.data() + 8, id.data(), id.size());
  return out;
}

std::optional<std::string> ParseSTUNBindingResponse(std::span<const uint8_t> datagram,
                                                    const STUNTransactionID& id) {
  if (datagram.size() < kSTUNHeaderSize || GetU16(datagram.data()) != STUNBindingSuccessResponse ||
      GetU32(datagram.data() + 4) != kSTUNMagicCookie ||
      std::memcmp(datagram.data() + 8, id.data(), id.size()) != 0) {
    return std::nullopt;
  }
  const size_t end = kSTUNHeaderSize + GetU16(datagram.data() + 2);
  if (end > datagram.size()) {
    return std::nullopt;
  }
  std::optional<std::string> fallback;
  // Invariant: offset <= end, so end - offset never wraps.
  size_t offset = kSTUNHeaderSize;
  while (end - offset >= 4) {
    uint16_t type = GetU16(datagram.data() + offset);
    size_t length = GetU16(datagram.data() + offset + 2);
    size_t value = offset + 4;
    if (length > end - value) {
      break;
    }
    if (type == STUNXorMappedAddress || type == STUNMappedAddress) {
      bool xored = type == STUNXorMappedAddress;
      if (auto mapped = MappedAddress(xored, datagram.subspan(value, length), datagram)) {
        if (xored) {
          return mapped;
        }
        fallback = std::move(mapped);
      }
    }
    size_t padded = (length + 3) & ~size_t{3};
    if (padded > end - value) {
      break;
    }
    offset = value + padded;
  }
  return fallback;
}

bool IsPublicIPv4(const ip::address_v4& a) {
  uint32_t v = a.to_uint();
  return IsGlobalUnicastIPv4(v) && !InPrefix(v, 0x0A000000, 8) &&  // 10/8
         !InPrefix(v, 0xAC100000, 12) &&                           // 172.16/12
         !InPrefix(v, 0xC0A80000, 16) &&                           // 192.168/16
         !InPrefix(v, 0x64400000, 10);                             // 100.64/10, carrier NAT
}

bool IsPublicIPv6(const ip::address_v6& a) { return (a.to_bytes()[0] & 0xE0) == 0x20; }

std::string FormatCandidate(const ip::address& a, uint16_t port) {
  if (a.is_v4()) {
    return fmt::format("{}:{}", a.to_v4().to_string(), port);
  }
  return fmt::format("[{}]:{}", FormatIPv6(a.to_v6()), port);
}

std::vector<ip::udp::endpoint> resolveCandidateAddrs(const std::vector<std::string>& candidates) {
  std::vector<ip::udp::endpoint> out;
  std::set<std::string> seen;
  for (const std::string& text : candidates) {
    std::string_view trimmed = TrimSpace(text);
    if (trimmed.empty()) {
      continue;
    }
    auto endpoint = ParseAddrPort(trimmed);
    if (!endpoint || endpoint->port() == 0) {
      continue;
    }
    ip::address address = Unmap(endpoint->address());
    if (!IsGlobalUnicast(address) && !address.is_loopback()) {
      continue;
    }
    if (!seen.insert(FormatCandidate(address, endpoint->port())).second) {
      continue;
    }
    out.emplace_back(address, endpoint->port());
  }
  return out;
}

int publicFamilies(const std::vector<std::string>& candidates) {
  int bits = 0;
  for (const auto& endpoint : resolveCandidateAddrs(candidates)) {
    const ip::address& a = endpoint.address();
    if (a.is_v4() && IsPublicIPv4(a.to_v4())) {
      bits |= PublicFamilyIPv4;
    } else if (a.is_v6() && IsPublicIPv6(a.to_v6())) {
      bits |= PublicFamilyIPv6;
    }
  }
  return bits;
}

}  // namespace murvane::p2p
