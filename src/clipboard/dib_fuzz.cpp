// libFuzzer entry for the clipboard's binary decoders: the bitmap record,
// the file-drop record and the UTF-16 text reader. Any input must end in a
// value or an error, never in a crash, an overflow or an allocation that the
// input's size does not justify.
#include <cstddef>
#include <cstdint>
#include <span>

#include "clipboard/encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (auto image = murvane::clipboard::DecodeDIB(input)) {
    // A decoded bitmap never claims more pixels than the record carried.
    if (static_cast<uint64_t>(image->width) * image->height * 3 > size ||
        image->rgba.size() != static_cast<size_t>(image->width) * image->height * 4) {
      __builtin_trap();
    }
  }
  (void)murvane::clipboard::DecodeDropFiles(input);
  (void)murvane::clipboard::DecodeUTF16LE(input);
  return 0;
}
