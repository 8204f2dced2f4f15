// Whether a configuration still admits a tunnel session with a peer, and the
// check the sending side repeats before every step that commits data.
//
// sessionPeer holds only while the configuration keeps the session's pairing
// token, has a device id and is not disconnected, does not hide the peer,
// still has the device-group generation the session was pinned to, and the
// peer id is a plausible other device (not empty, not this device, at most
// 160 bytes, no surrounding white space, no control character). Both sides
// of the tunnel use it. auth adds the context, the caller's permission test
// and the relay server and device id the batch was started with; a refusal
// is the standard cancellation error, so the session ends as if cancelled.
//
//   if (!p2p::sessionPeer(token, peer, &generation, store.Get())) return refuse();
//   auto cfg = p2p::auth(options, ctx);    // the configuration, or why not
//   if (auto st = p2p::check(options, ctx); !st) return st;
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "p2p/send.h"

namespace murvane::p2p {

// The longest peer id a session admits.
inline constexpr size_t kMaxPeerIDBytes = 160;

[[nodiscard]] bool sessionPeer(std::string_view token, std::string_view peer,
                               const std::atomic<uint64_t>* generation, const config::Config& cfg);

// The store's current configuration when the session is still admitted:
// the context's error, the permission test's error, ErrMissingStore, or
// ErrContextCanceled when the configuration no longer admits it.
[[nodiscard]] Result<config::Config> auth(const SendOptions& options, const Context& ctx);
// auth's error alone.
[[nodiscard]] Status check(const SendOptions& options, const Context& ctx);

}  // namespace murvane::p2p
