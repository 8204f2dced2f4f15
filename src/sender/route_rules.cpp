#include "sender/route_rules.h"

#include <utility>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string>

#include "p2p/errors.h"
#include "sender/api.h"

namespace murvane::sender {

namespace {

namespace ip = boost::asio::ip;

constexpr int64_t kChunkMiB4 = 4 * 1024 * 1024;
constexpr int64_t kMultipartCapLimit = 64 * 1024 * 1024;

// host and port of "ip:port" or "[ipv6]:port"; nullopt when the form is not
// one of these or the port is not a decimal number up to 65535.
std::optional<std::pair<std::string, uint32_t>> SplitAddrPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return std::nullopt;  // an IPv6 address needs its brackets
    }
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t p = static_cast<uint32_t>(std::stoul(std::string(port)));
  if (p > 65535) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), p);
}

struct IPClass {
  bool localUse = false;  // private, loopback or link-local unicast
  bool globalUnicast = false;
};

IPClass Classify(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  const bool priv =
      b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  const bool loopback = b[0] == 127;
  const bool linkLocal = b[0] == 169 && b[1] == 254;
  const bool multicast = (b[0] & 0xF0) == 224;
  const bool broadcast = a == ip::address_v4::broadcast();
  IPClass c;
  c.localUse = priv || loopback || linkLocal;
  c.globalUnicast = !a.is_unspecified() && !loopback && !linkLocal && !multicast && !broadcast;
  return c;
}

IPClass Classify(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  const bool priv = (b[0] & 0xFE) == 0xFC;
  const bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  IPClass c;
  c.localUse = priv || a.is_loopback() || linkLocal;
  c.globalUnicast = !a.is_unspecified() && !a.is_loopback() && !a.is_multicast() && !linkLocal;
  return c;
}

}  // namespace

int lanChunkWorkers(std::string_view kind, int64_t size) {
  if (kind == "text" || size <= kLANSinglePushLimit) {
    return 1;
  }
  const int64_t cap = size <= kMultipartCapLimit ? 4 : 6;
  // ceil without (size + chunk - 1), which overflows near the top of int64.
  const int64_t pieces = size / kChunkMiB4 + (size % kChunkMiB4 != 0 ? 1 : 0);
  return static_cast<int>(std::max<int64_t>(1, std::min(pieces, cap)));
}

bool routeRejected(const Error& err) {
  if (err.Is(p2p::ErrRouteDisabled)) {
    return true;
  }
  auto api = AsAPIError(err);
  return api && api->Code == "ROUTE_DISABLED";
}

bool liveLANAddress(std::string_view addr, std::string_view routeAddr) {
  auto split = SplitAddrPort(addr);
  if (!split || split->second == 0 || split->first.find('%') != std::string::npos) {
    return false;
  }
  boost::system::error_code ec;
  ip::address a = ip::make_address(split->first, ec);
  if (ec) {
    return false;
  }
  IPClass c;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    c = Classify(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  } else if (a.is_v6()) {
    c = Classify(a.to_v6());
  } else {
    c = Classify(a.to_v4());
  }
  if (c.localUse) {
    return true;
  }
  return addr == routeAddr && c.globalUnicast;
}

void adjustFromRoute(protocol::DeviceInfo& device, const config::Config& cfg) {
  auto it = cfg.Routes.find(device.device_id);
  if (it == cfg.Routes.end()) {
    return;
  }
  const config::Route& route = it->second;
  if (!route.Address.empty()) {
    device.lan_cert_fp = route.Fingerprint;
    if (!device.lan_addrs) {
      device.lan_addrs.emplace();
    }
    device.lan_addrs->push_back(route.Address);
  } else if (device.lan_cert_fp.empty()) {
    device.lan_cert_fp = route.Fingerprint;
  }
}

Error directFailure(const Error& cause) {
  return Error::WithCause(p2p::FailureReason(cause), cause);
}

}  // namespace murvane::sender
