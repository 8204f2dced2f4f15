#include "lan/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "core/text.h"

namespace murvane::lan {

const std::vector<std::string_view> kVirtualAdapterFragments = {
    "docker",   "wsl",       "hyper-v",  "vethernet",   "vmware",    "virtualbox", "vbox",
    "virtual",  "loopback",  "teredo",   "isatap",      "bluetooth", "npcap",      "tailscale",
    "zerotier", "wireguard", "wintun",   "tap-windows", "tap0",      "tun0",       "utun",
    "clash",    "mihomo",    "sing-box", "veth",        "br-",       "cni",
};

const std::vector<std::string_view> kLinuxVirtualAdapterPrefixes = {"virbr", "wg"};

const std::vector<std::string_view> kPreferredAdapterFragments = {
    "wi-fi", "wifi", "wlan", "wireless", "无线", "ethernet", "以太网", "本地连接", "lan",
};

const std::vector<std::string_view> kLinuxPreferredAdapterPrefixes = {"en", "eth", "wl"};

namespace {

// A public address whose route the system is asked for; connecting a UDP
// socket sends nothing.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr uint16_t kRouteProbePort = 53;

bool ContainsAny(std::string_view name, const std::vector<std::string_view>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return name.find(f) != std::string_view::npos; });
}

bool StartsWithAny(std::string_view name, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.substr(0, p.size()) == p; });
}

bool isPreferredAdapterName(std::string_view name) {
  std::string lower = ToLower(name);
  return ContainsAny(lower, kPreferredAdapterFragments) ||
         StartsWithAny(lower, kLinuxPreferredAdapterPrefixes);
}

}  // namespace

std::string FormatIPv4(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) {
    return std::nullopt;
  }
  IPv4 ip{};
  std::memcpy(ip.data(), &a, 4);
  return ip;
}

bool isVirtualAdapterName(std::string_view name) {
  std::string lower = ToLower(TrimSpace(name));
  return ContainsAny(lower, kVirtualAdapterFragments) ||
         StartsWithAny(lower, kLinuxVirtualAdapterPrefixes);
}

bool isUsableLANIPv4(const IPv4& ip) {
  if (ip[0] == 127 || (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0)) {
    return false;  // loopback, unspecified
  }
  if (ip[0] >= 224 && ip[0] <= 239) {
    return false;  // multicast, link-local multicast included
  }
  if (ip[0] == 169 && ip[1] == 254) {
    return false;  // link-local unicast
  }
  if (ip[0] == 198 && (ip[1] == 18 || ip[1] == 19)) {
    return false;  // benchmark range, used by proxy tools as fake addresses
  }
  return true;
}

bool isPrivateRFC1918(const IPv4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
         (ip[0] == 192 && ip[1] == 168);
}

std::optional<IPv4> MappedIPv4(const std::array<uint8_t, 16>& ip6) {
  for (int i = 0; i < 10; ++i) {
    if (ip6[static_cast<size_t>(i)] != 0) {
      return std::nullopt;
    }
  }
  if (ip6[10] != 0xff || ip6[11] != 0xff) {
    return std::nullopt;
  }
  return IPv4{ip6[12], ip6[13], ip6[14], ip6[15]};
}

std::optional<IPv4> extractIPv4(const sockaddr* addr) {
  if (addr == nullptr) {
    return std::nullopt;
  }
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof(in));
    IPv4 ip{};
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return ip;
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof(in6));
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return MappedIPv4(bytes);
  }
  return std::nullopt;
}

int scoreInterfaceAndIP(std::string_view ifname, const IPv4& ip, std::string_view preferred) {
  int score = FormatIPv4(ip) == preferred ? 100 : 0;
  if (isPreferredAdapterName(ifname)) {
    score += 50;
  }
  if (isPrivateRFC1918(ip)) {
    score += (ip[0] == 192 && ip[1] == 168) ? 40 : 30;
  }
  return score;
}

std::string detectPreferredOutboundIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "";
  }
  std::string out;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      auto ip = extractIPv4(reinterpret_cast<sockaddr*>(&local));
      if (ip && isUsableLANIPv4(*ip)) {
        out = FormatIPv4(*ip);
      }
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::vector<InterfaceAddrs>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  // getifaddrs gives one entry per address; group them by interface in the
  // order the interfaces first appear.
  std::vector<InterfaceAddrs> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) {
      continue;
    }
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const InterfaceAddrs& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      InterfaceAddrs fresh;
      fresh.name = it->ifa_name;
      out.push_back(std::move(fresh));
      found = std::prev(out.end());
    }
    found->up = found->up || (it->ifa_flags & IFF_UP) != 0;
    found->loopback = found->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    found->pointToPoint = found->pointToPoint || (it->ifa_flags & IFF_POINTOPOINT) != 0;
    if (auto ip = extractIPv4(it->ifa_addr)) {
      found->addrs.push_back(*ip);
      IPv4 mask{};
      if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
        if (auto m = extractIPv4(it->ifa_netmask)) {
          mask = *m;
        }
      }
      found->masks.push_back(mask);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> listLocalIPv4sFrom(
    const std::optional<std::vector<InterfaceAddrs>>& interfaces, std::string_view preferred) {
  if (!interfaces) {
    if (preferred.empty()) {
      return {};
    }
    return {std::string(preferred)};
  }
  struct Scored {
    std::string text;
    int score;
  };
  std::vector<Scored> scored;
  std::set<std::string> seen;
  for (const auto& ifc : *interfaces) {
    if (!ifc.up || ifc.loopback || ifc.pointToPoint || isVirtualAdapterName(ifc.name)) {
      continue;
    }
    for (const auto& ip : ifc.addrs) {
      if (!isUsableLANIPv4(ip)) {
        continue;
      }
      std::string text = FormatIPv4(ip);
      if (seen.insert(text).second) {
        scored.push_back({text, scoreInterfaceAndIP(ifc.name, ip, preferred)});
      }
    }
  }
  if (!preferred.empty() && seen.count(std::string(preferred)) == 0) {
    auto ip = ParseIPv4(preferred);
    if (ip && isUsableLANIPv4(*ip)) {
      scored.push_back({std::string(preferred), 100});
    }
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) {
      return a.score > b.score;
    }
    return a.text < b.text;
  });
  std::vector<std::string> out;
  out.reserve(scored.size());
  for (auto& s : scored) {
    out.push_back(std::move(s.text));
  }
  return out;
}

std::vector<std::string> ListLocalIPv4s() {
  std::string preferred = detectPreferredOutboundIP();
  return listLocalIPv4sFrom(SystemInterfaces(), preferred);
}

std::vector<std::string> JoinHostPort(const std::vector<std::string>& hosts, int port) {
  std::vector<std::string> out;
  if (port <= 0) {
    return out;
  }
  for (const auto& h : hosts) {
    if (h.find(':') != std::string::npos) {
      out.push_back("[" + h + "]:" + std::to_string(port));
    } else {
      out.push_back(h + ":" + std::to_string(port));
    }
  }
  return out;
}

std::vector<std::string> LocalLANAddrs(int port) {
  if (port <= 0) {
    return {};
  }
  return JoinHostPort(ListLocalIPv4s(), port);
}

}  // namespace murvane::lan
