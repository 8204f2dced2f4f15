// libFuzzer target: the readers of relay server replies: the chunked
// upload's reply, the strict decision of a permit or legacy answer, and the
// device list of a presence question.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sender/presence.h"
#include "sender/relay_upload.h"
#include "sender/storage_grant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)murvane::sender::decodeRelayReply(body);
  (void)murvane::sender::storageDecision(body, "permit", false);
  (void)murvane::sender::storageDecision(body, "permit", true);
  (void)murvane::sender::storageDecision(body, "mode", false);
  (void)murvane::sender::presenceFromList(body, "peer-1", "", "AB12");
  (void)murvane::sender::presenceFromList(body, "peer-1", "ab12", "");
  return 0;
}
