// Fuzzes the push header parser and the header value codec.
//
// Input: header lines "Name: value" separated by line feeds. Besides "no
// crash", every accepted record must satisfy what the parser promises, and
// every value must survive encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/clock.h"
#include "protocol/header_codec.h"
#include "protocol/kinds.h"

namespace {

using murvane::protocol::DecodeHeaderValue;
using murvane::protocol::EncodeHeaderValue;
using murvane::protocol::Headers;

// Aborts rather than asserts, so a broken promise still stops the run in a build with NDEBUG
// defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckCodec(std::string_view value) {
  std::string encoded = EncodeHeaderValue(value);
  for (char c : encoded) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and slip
    // under 0x80.
    Check(static_cast<unsigned char>(c) < 0x80 && c != '+' && c != ' ');
  }
  // The round trip is exact only for encoded text; the raw value goes through the decoders below
  // merely to show they survive it.
  Check(DecodeHeaderValue(encoded) == value);
  (void)DecodeHeaderValue(value);
  (void)murvane::protocol::PercentDecode(value, false);
  (void)murvane::protocol::ParseDecimalInt64(value);
}

// Splits at the first colon only and trims nothing: "a: b:c" gives the name "a" and the value "
// b:c". A line without a colon becomes a name with an empty value.
Headers SplitLines(std::string_view input) {
  Headers h;
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    // Without the npos test, end + 1 would wrap to 0 and the last line would be read forever.
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      h.Add(line, "");
    } else {
      h.Add(line.substr(0, colon), line.substr(colon + 1));
    }
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static murvane::FakeClock clock;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Headers h = SplitLines(input);
  for (const auto& f : h.fields()) {
    CheckCodec(f.value);
  }

  auto meta = murvane::protocol::ParseTransferMetaFromHeaders(h, "lan", clock);
  if (!meta) {
    Check(!meta.error().message().empty());
    return 0;
  }
  auto kind = murvane::protocol::NormalizeKind(meta->kind);
  Check(kind && *kind == meta->kind);
  // This also rules out a total of zero, since no index is both at least 0 and below 0.
  Check(meta->batch_index >= 0 && meta->batch_index < meta->batch_total);
  Check(meta->size >= -1);
  Check(!meta->filename.empty() && !meta->from_device_name.empty() && !meta->batch_id.empty());
  Check(meta->sync_source == "clipboard" || meta->sync_source == "share");
  Check(meta->mode == "lan" && meta->transfer_id.empty() && !meta->GroupGeneration);
  return 0;
}
