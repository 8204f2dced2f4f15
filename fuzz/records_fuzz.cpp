// Fuzzes the JSON record decoders.
//
// The input is parsed once and decoded as every record type. Whatever a
// decoder accepts must encode, and encoding is stable: decoding the encoded
// text again and encoding it gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "protocol/records.h"

namespace {

using namespace murvane::protocol;

template <typename T>
void RoundTrip(const murvane::OrderedJson& json) {
  T record{};
  if (!DecodeMessage(json, record)) {
    return;
  }
  std::string first = EncodeRecord(record);
  auto again = DecodeRecord<T>(first);
  if (!again) std::abort();
  if (EncodeRecord(*again) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = murvane::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) {
    return 0;
  }
  RoundTrip<DeviceInfo>(*json);
  RoundTrip<TransferMeta>(*json);
  RoundTrip<WSHello>(*json);
  RoundTrip<WSUpdateLAN>(*json);
  RoundTrip<WSP2PAnswer>(*json);
  RoundTrip<WSServerMessage>(*json);
  RoundTrip<P2POfferRequest>(*json);
  RoundTrip<P2POfferResponse>(*json);
  RoundTrip<DiscoveryReply>(*json);
  RoundTrip<LANPingResponse>(*json);
  RoundTrip<LANPushResponse>(*json);
  RoundTrip<RelayPushResponse>(*json);
  RoundTrip<MultipartInitResponse>(*json);
  RoundTrip<MultipartChunkResponse>(*json);
  RoundTrip<ServerConfigResponse>(*json);
  RoundTrip<ServerConfigUpdateRequest>(*json);
  RoundTrip<ErrorResponse>(*json);
  RoundTrip<DevicesResponse>(*json);
  return 0;
}
