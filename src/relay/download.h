// The download entry of relay items: which announced items this PC takes,
// and the checks of what the server answers a download with.
//
//   if (!validInvitation(cfg.DeviceID, item)) return;   // not for us, or malformed
//   auto doc = parseRelayReceipt(body);                  // a v2 state or ack answer
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/direct_client.h"
#include "protocol/records.h"

namespace murvane::relay {

// Whether the item is well-formed and meant for device d.
[[nodiscard]] bool validInvitation(const std::string& d, const protocol::TransferMeta& m);
// Whether the item is a well-formed chunked (version 2) item for device d.
[[nodiscard]] bool validRelayMeta(const std::string& d, const protocol::TransferMeta& m);

// The server's receipt document of a chunked download (state or ack).
struct relayReceipt {
  bool ok = false;
  std::string mode;
  std::string transferID;
  int64_t chunkSize = 0;
  int64_t next = -1;  // -1 when absent
  bool done = false;
};
// Decodes a receipt document (unknown keys ignored, wrong types refused).
[[nodiscard]] Result<relayReceipt> parseRelayReceipt(std::string_view body);

// Whether a single-body response's item headers describe exactly item m
// (each of them once, the content length agreeing with a known size).
[[nodiscard]] bool matchesSelection(const net::ResponseHead& head, const protocol::TransferMeta& m);
// Whether the body's end is framed (a length or chunked coding), so that a
// cut connection cannot pass for the end of the body.
[[nodiscard]] bool framedBody(const net::ResponseHead& head);
// Whether a receipt-confirming JSON reply says {"ok": true}.
[[nodiscard]] bool replyOK(std::string_view body);

}  // namespace murvane::relay
