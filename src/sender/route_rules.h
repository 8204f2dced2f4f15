// The pure rules of route choice: how many chunk workers an item's LAN
// upload uses, which failures are refusals by route, which LAN addresses a
// live request may use, a device as its stored route describes it, and the
// error that stands for a failed tunnel send.
//
//   int n = lanChunkWorkers(item.kind, item.size);   // 1: one request
//   if (routeRejected(err)) { /* the peer's route forbids it */ }
//   liveLANAddress("192.168.1.5:8443", "");          // true
#pragma once

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "protocol/records.h"

namespace murvane::sender {

// Above this an item (other than text) may go multipart.
inline constexpr int64_t kLANSinglePushLimit = 8 * 1024 * 1024;

// 1 for "text" and for sizes up to 8 MiB; otherwise min(ceil(size / 4 MiB),
// 4 up to 64 MiB and 6 above), never below 1.
[[nodiscard]] int lanChunkWorkers(std::string_view kind, int64_t size);

// The error is (or wraps) the tunnel's "对方当前未开启公网直连", or an APIError
// whose code is exactly "ROUTE_DISABLED".
[[nodiscard]] bool routeRejected(const Error& err);

// The address parses as IP and port, the port is not 0 and there is no IPv6
// zone; a private, loopback or link-local unicast IP (IPv4 in IPv6 form
// counts as IPv4) is accepted, any other only when it is a global unicast
// address written exactly as routeAddr.
[[nodiscard]] bool liveLANAddress(std::string_view addr, std::string_view routeAddr);

// device adjusted from its stored route in cfg: with a route address, the
// route's fingerprint replaces LANCertFP and the address comes last in
// LANAddrs; without one, the route's fingerprint fills an empty LANCertFP.
void adjustFromRoute(protocol::DeviceInfo& device, const config::Config& cfg);

// A tunnel failure: its text is the tunnel's reason for cause
// (p2p::FailureReason) and it wraps cause.
[[nodiscard]] Error directFailure(const Error& cause);

}  // namespace murvane::sender
