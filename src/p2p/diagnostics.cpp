/*
 * Shortens a text to a fixed-length id; two texts could share one, as only 48 digest bits remain.
 */
#include "p2p/diagnostics.h"

#include <span>

#include "core/crypto.h"
#include "core/encoding.h"

namespace murvane::p2p {

std::string DiagnosticID(std::string_view text) {
  if (text.empty()) {
    return "-";
  }
  Sha256Digest digest = Sha256(text);
  return HexEncode(std::span<const uint8_t>(digest.data(), 6));
}

}  // namespace murvane::p2p
