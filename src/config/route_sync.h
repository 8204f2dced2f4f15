// Route sync with the relay server.
//
// The relay server keeps its own record of every route of the pairing group
// (a revision, a mask, the device whose confirmation it awaits and the pair's
// policy). A sync posts the local routes and policies to the server, merges
// the answer into a copy of the routes and stores the result with a
// conditional update that writes a route only while it is still exactly as
// the sync's snapshot saw it, so a route the user edits meanwhile is never
// overwritten (its change goes out with the next sync). An answer that
// changes nothing writes nothing. Any invalid entry rejects the whole answer
// and leaves the configuration as it was. Failures come back as errors with
// the user-facing texts below; nothing is shown or logged here, except one
// warning per process when the server address is plain http (the pairing
// token then travels unencrypted; it is never logged).
//
//   if (auto st = config::SyncRoutes(store, ctx); !st) {
//     Logf("route sync: {}", st.error().message());
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace murvane::config {

namespace messages {
// Errors of the route sync, returned as they are to the caller.
inline constexpr std::string_view kRouteSyncBadAddress = "通道同步服务器地址无效";
inline constexpr std::string_view kRouteSyncUnreachable =
    "无法连接通道同步服务，请检查网络和服务器地址";
// Followed by the status code.
inline constexpr std::string_view kRouteSyncHttpStatus = "通道同步失败，服务器返回 HTTP ";
// Followed by ": " and the decoder's error.
inline constexpr std::string_view kRouteSyncBadAnswer = "通道同步响应解析失败";
inline constexpr std::string_view kRouteSyncNoPolicies =
    "通道同步响应缺少策略数据，请检查服务端版本";
inline constexpr std::string_view kRouteSyncBadPolicy = "通道同步响应中的策略无效";
inline constexpr std::string_view kRouteSyncBadRoute = "通道同步响应中的通道记录无效";
}  // namespace messages

// The protocol version this client speaks, and the limits of one sync.
inline constexpr int kRouteSyncVersion = 2;
inline constexpr size_t kRouteSyncMaxAnswerBytes = 1 << 20;
inline constexpr Duration kRouteSyncTimeout = std::chrono::seconds(4);

// Syncs with the store's network view. Nil without a server address or a
// token. The sync's own deadline (4 s) runs on ctx's clock; ending ctx ends
// the request. When ctx carries a diagnostics observation (net::Capture), the
// outcome of the request is recorded in it.
[[nodiscard]] Status SyncRoutes(Store& s, const Context& ctx);

// SyncRoutes, but only while the store's network view is in the same group
// as cfg and has its server address, and cfg is not disconnected; otherwise
// nil at once, without a request.
[[nodiscard]] Status SyncRoutesFor(Store& s, const Context& ctx, const Config& cfg);

// The sync itself with the configuration cfg (normally a network view). Only
// routes that are still as cfg holds them are written, and only while the
// store is in cfg's group, has cfg's server address and is not disconnected.
// Returns the sync deadline's error when it ran out, even after a save.
[[nodiscard]] Status syncRoutes(Store& s, const Context& ctx, const Config& cfg);

namespace internal {
// Lets the next plain-http sync log its warning again.
void ResetPlainHttpWarningForTesting();
}  // namespace internal

}  // namespace murvane::config
