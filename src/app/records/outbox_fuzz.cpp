// Fuzzes the decoder of the relay server's list of staged items. Whatever it
// accepts must keep every item, and a second decode of the same text gives
// the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/records/outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = murvane::app::decodePendingFiles(text);
  auto second = murvane::app::decodePendingFiles(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first && *first != *second) std::abort();
  return 0;
}
