// libFuzzer target: what the relay's transfers parse from a request before
// anything else is checked (the path, its ids and indexes, query values),
// and the item record they read back from disk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relayd/item_store.h"
#include "relayd/transfer_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = murvane::relayd::ParseTransferPath(text)) {
    // An id that passes the pattern must be safe as a file name.
    if (murvane::relayd::ValidTransferId(path->id) &&
        (path->id == "." || path->id == ".." || path->id.find('/') != std::string::npos)) {
      __builtin_trap();
    }
    if (auto n = murvane::relayd::ParseIndex(path->index); n && *n < 0) {
      __builtin_trap();
    }
  }
  (void)murvane::relayd::QueryValue(text, "device_id");
  (void)murvane::relayd::QueryValue(text, "next");
  (void)murvane::relayd::DecodeItemRecord(text);
  return 0;
}
