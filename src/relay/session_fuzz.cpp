// libFuzzer entry for what the relay session reads from its socket: any
// message text must decode or be refused, never crash, and the presence
// marks must never run past the decoded device list. The same bytes also
// go through BuildWSURL, which reads the configured server address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace relay = murvane::relay;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto m = relay::DecodeServerMessage(raw);
  if (m) {
    size_t before = m->devices.size();
    relay::markRosterPresence(raw, m->devices);
    if (m->devices.size() != before) {
      std::abort();
    }
  }
  auto url = relay::BuildWSURL(raw);
  if (url && !(url->starts_with("ws://") || url->starts_with("wss://"))) {
    std::abort();
  }
  return 0;
}
