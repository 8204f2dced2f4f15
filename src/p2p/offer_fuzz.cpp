// libFuzzer entry for the relay server's answer to an offer: any status and
// any body must end in candidates or an error, never in a crash, and the
// error must always have a reason for the user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/errors.h"
#include "p2p/offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p2p = murvane::p2p;
  if (size < 1) {
    return 0;
  }
  static constexpr int kStatuses[] = {200, 302, 400, 401, 409, 500, 502, 504};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto got = p2p::parseOfferAnswer(status, body, "p2p_0011223344556677");
  if (!got) {
    if (p2p::FailureReason(p2p::offerFailure(got.error())).empty()) {
      std::abort();
    }
  } else if (status != 200) {
    std::abort();
  }
  return 0;
}
