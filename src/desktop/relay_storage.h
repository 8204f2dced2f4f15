// The relay server's storage for offline receivers, seen from the desktop
// window: its limits ("vps": read, or change the largest file in MB and the
// hours an item is kept) and the items this PC staged there ("pending":
// list, "revoke": withdraw one, then list).
//
// Every action needs a server that is configured and not disconnected. A
// "vps" request with State "bound" carries the editor's binding (Version
// the group generation, ID the server address) and is sent by a sender
// made for that call alone and fixed to the network configuration read at
// its start, so it reaches exactly the server the editor was opened for.
// Each "vps" call has 8 seconds.
//
//   auto answer = desktop::desktopRelayAction(ctx, store, box, sender.get(), cmd);
//   // "vps": {"mb": 50, "hours": 24.0}; "pending"/"revoke": [{"id", "name", "expires",
//   "inFlight"}]
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/peers/desktop_peers.h"
#include "app/records/outbox.h"
#include "config/store.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "sender/sender.h"

namespace murvane::desktop {

// The largest accepted limits: int64 max shifted right by 20 bits (MB), and
// int64 max nanoseconds in whole hours.
inline constexpr int64_t kRelayMinMB = 50;
inline constexpr int64_t kRelayMaxMB = INT64_MAX >> 20;  // 8796093022207
inline constexpr int64_t kRelayMinHours = 1;
inline constexpr int64_t kRelayMaxHours = 2562047;
inline constexpr auto kRelayConfigTimeLimit = std::chrono::seconds(8);

// Makes the one-call sender of a "bound" request, fixed to cfg. Empty:
// sender::New over cfg with the system's trust.
using boundSenderFn = std::function<std::shared_ptr<sender::Sender>(const config::Config& cfg)>;

// The "vps", "pending" and "revoke" actions. sender is the handler's own
// (used for "vps" without "bound"; null: a one-call sender as for "bound").
[[nodiscard]] Result<OrderedJson> desktopRelayAction(const Context& ctx, config::Store& store,
                                                     app::outbox& box, sender::Sender* sender,
                                                     const app::command& cmd,
                                                     const boundSenderFn& bound = {});

// A limit text: decimal, white space around it removed, within lo..hi.
[[nodiscard]] std::optional<int64_t> parseRelayLimit(std::string_view text, int64_t lo, int64_t hi);

}  // namespace murvane::desktop
