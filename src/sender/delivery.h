// Delivery confirmation: the last request of every push, whose reply says
// what the receiving side did with the item.
//
// An item counts as delivered only on an exact, well-formed confirmation.
// Whenever the request may have reached the other side but no such
// confirmation came back (the connection ended after the whole request was
// written, a 2xx other than the accepted ones, a relay 504
// "DELIVERY_UNCONFIRMED", a reply that is oversized, malformed, has a member
// name twice in any letter case, or contradicts what was sent), the result
// is ErrLANNoReceipt and never the transport error: the peer may hold the
// item, so it must not be sent again. A connection that failed before the
// request was fully written gives the transport error; another error status
// gives the APIError of the reply.
//
// Accepted: status 200 with mode "lan" (LAN) or "stream" (relay), a relay 202
// with mode "offline"; "ok" true, "bytes" present, not negative and equal to
// the bytes sent when that is known, "mode" empty or the expected one,
// "transfer_id" the expected one when one is expected.
//
//   net::Request req{.method = "POST", .url = url};
//   PushOutcome out = doDelivery(ctx, client, std::move(req), item.size, true, "");
//   if (out.err && out.err->Is(ErrLANNoReceipt)) { /* ask the user to check */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "net/direct_client.h"
#include "sender/http_client.h"
#include "sender/sender.h"

namespace murvane::sender {

// The longest delivery reply read.
inline constexpr size_t kDeliveryReplyLimit = 65536;

struct deliveryReply {
  bool ok = false;
  bool delivered = false;
  std::optional<int64_t> bytes{};  // absent (or null) when the reply has none
  std::string mode{};
  std::string transferID{};
};

// The reply as decoded; nullopt when a member name repeats in any letter
// case, the body is not one JSON object, or a member has the wrong type.
[[nodiscard]] std::optional<deliveryReply> decodeDeliveryReply(std::string_view body);

// The expected mode of a reply with this status: "lan" for a LAN 200,
// "stream" for a relay 200, "offline" for a relay 202; empty otherwise.
[[nodiscard]] std::string expectedDeliveryMode(int status, bool lan);

// The result of a reply that confirms the delivery, or nullopt when it does
// not.
[[nodiscard]] std::optional<PushResult> confirmDelivery(const deliveryReply& reply,
                                                        std::string_view expectedMode,
                                                        int64_t expectedBytes,
                                                        std::string_view expectedTransferID);

// Sends req through client and judges its reply (see above). expectedBytes
// below 0 and an empty expectedTransferID are not checked.
[[nodiscard]] PushOutcome doDelivery(const Context& ctx, const HTTPClient& client, net::Request req,
                                     int64_t expectedBytes, bool lan,
                                     const std::string& expectedTransferID);

}  // namespace murvane::sender
