// This machine's own LAN addresses, best first.
//
// Lists the usable IPv4 addresses of the physical interfaces (no loopback,
// link-local, virtual or tunnel adapters) and orders them so that the
// address of the default route's interface, on a Wi-Fi or Ethernet adapter
// in a home network, comes first. Nothing is cached; each call asks the
// system afresh and no call fails (a failing query only leaves things out).
//
//   auto addrs = lan::LocalLANAddrs(server.Port());   // {"192.168.1.20:18443", ...}
//   auto ips = lan::ListLocalIPv4s();                 // {"192.168.1.20", ...}
//   if (lan::isVirtualAdapterName(" vEthernet (WSL) ")) skip();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace murvane::lan {

// An IPv4 address as four bytes in network order.
using IPv4 = std::array<uint8_t, 4>;

// Fragments of adapter names that mark a virtual or tunnel adapter.
extern const std::vector<std::string_view> kVirtualAdapterFragments;
// Linux forms of virtual adapters (bridges of libvirt, WireGuard), matched
// at the start of the name.
extern const std::vector<std::string_view> kLinuxVirtualAdapterPrefixes;
// Fragments of adapter names that mark a Wi-Fi or Ethernet adapter.
extern const std::vector<std::string_view> kPreferredAdapterFragments;
// Linux forms of physical adapters (enp3s0, eth0, wlan0, wlp2s0), matched at
// the start of the name.
extern const std::vector<std::string_view> kLinuxPreferredAdapterPrefixes;

// The usable local IPv4 addresses, best first.
[[nodiscard]] std::vector<std::string> ListLocalIPv4s();
// Each address of ListLocalIPv4s joined with ":port"; empty when port <= 0.
[[nodiscard]] std::vector<std::string> LocalLANAddrs(int port);
// The same joining for a given list of address texts.
[[nodiscard]] std::vector<std::string> JoinHostPort(const std::vector<std::string>& hosts,
                                                    int port);

// True when the trimmed, lower-cased name marks a virtual adapter.
[[nodiscard]] bool isVirtualAdapterName(std::string_view name);
// True for an IPv4 address that can carry LAN traffic (not loopback,
// link-local, multicast, unspecified or the benchmark range 198.18.0.0/15).
[[nodiscard]] bool isUsableLANIPv4(const IPv4& ip);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
[[nodiscard]] bool isPrivateRFC1918(const IPv4& ip);
// The IPv4 address of an interface address (IPv4, or IPv4-mapped IPv6).
[[nodiscard]] std::optional<IPv4> extractIPv4(const sockaddr* addr);
// The IPv4 in 16 bytes of IPv6 when they are IPv4-mapped.
[[nodiscard]] std::optional<IPv4> MappedIPv4(const std::array<uint8_t, 16>& ip6);
// Score of an address: 100 when it is the preferred one, +50 for a Wi-Fi or
// Ethernet adapter name, +40 for 192.168/16, +30 for the other private ranges.
[[nodiscard]] int scoreInterfaceAndIP(std::string_view ifname, const IPv4& ip,
                                      std::string_view preferred);
// The local address the system would use for its default route, or "".
[[nodiscard]] std::string detectPreferredOutboundIP();

[[nodiscard]] std::string FormatIPv4(const IPv4& ip);
[[nodiscard]] std::optional<IPv4> ParseIPv4(std::string_view text);

// One interface as the listing sees it (exposed so the ordering rules can
// be tested with made-up interfaces).
struct InterfaceAddrs {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  std::vector<IPv4> addrs;  // IPv4 addresses, already extracted
  std::vector<IPv4> masks;  // the mask of each address (0.0.0.0 when unknown)
};
// The interfaces of the system, in the order it gives them; nullopt when the
// query fails.
[[nodiscard]] std::optional<std::vector<InterfaceAddrs>> SystemInterfaces();
// The listing rules applied to given interfaces and preferred address.
[[nodiscard]] std::vector<std::string> listLocalIPv4sFrom(
    const std::optional<std::vector<InterfaceAddrs>>& interfaces, std::string_view preferred);

}  // namespace murvane::lan
