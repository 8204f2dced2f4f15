// libFuzzer target: the reply parsers that read socket bytes from a server
// or a LAN peer (an error body, a ping reply).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sender/api.h"
#include "sender/lan_probe.h"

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
  return 0;
}
