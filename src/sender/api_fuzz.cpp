// libFuzzer target: the reply parsers that read socket bytes from a server
// or a LAN peer (an error body, a ping reply, a delivery reply), and the
// strict token reader under them; receipt replies with their partial state,
// chunk receipts, gap control replies, and candidate addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sender/api.h"
#include "sender/delivery.h"
#include "sender/json_tokens.h"
#include "sender/lan_probe.h"
#include "sender/lan_recovery.h"
#include "sender/receipt.h"
#include "transfer/lan_control.h"

namespace {

// Walks every token; a reader must end (error or end of text) and never
// read outside its text.
void Walk(std::string_view text) {
  murvane::sender::jsonTokenReader r(text);
  for (size_t i = 0; i <= text.size() + 1; ++i) {
    if (i % 3 == 2) {
      if (!r.RawValue()) {
        return;
      }
    } else if (!r.Token()) {
      return;
    }
    (void)r.More();
  }
  __builtin_trap();  // more tokens than bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  murvane::Error e = murvane::sender::parseAPIError(500, text);
  auto api = murvane::sender::AsAPIError(e);
  if (!api || api->StatusCode != 500) {
    __builtin_trap();
  }
  (void)murvane::sender::FriendlyError(e);
  (void)murvane::sender::ReadPingReply(text, "127.0.0.1:1", "phone-1", true);
  (void)murvane::sender::ReadPingReply(text, "127.0.0.1:1", "", false);
  const bool unique = murvane::sender::uniqueReceiptFields(text);
  if (auto reply = murvane::sender::decodeDeliveryReply(text)) {
    if (!unique) {
      __builtin_trap();  // a reply with a repeated name must never decode
    }
    (void)murvane::sender::confirmDelivery(*reply, "lan", 5, "");
  }
  if (auto fields = murvane::sender::parseReceiptBody(text)) {
    if (!unique) {
      __builtin_trap();
    }
    for (int64_t itemSize : {int64_t{1}, int64_t{10} * 262144, int64_t{1} << 40}) {
      if (auto p = murvane::sender::parseLANPartial(*fields, itemSize, std::nullopt)) {
        if (p->ReceivedBytes < 0 || p->ReceivedBytes > itemSize) {
          __builtin_trap();
        }
        (void)murvane::sender::parseLANPartial(*fields, itemSize, *p);
      }
    }
  }
  if (murvane::sender::validChunkReceipt(text, 0, 1000) && !unique) {
    __builtin_trap();
  }
  (void)murvane::transfer::ParseLanReply(text);
  (void)murvane::sender::receiptAddress(text);
  Walk(text);
  return 0;
}
