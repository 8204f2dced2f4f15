/*
 * Checks identifiers against fixed alphabets and lengths, and builds new ones from a prefix and
 * random hex.
 */
#include "relayd/ids.h"

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/id_patterns.h"

namespace murvane::relayd {

bool ValidDeviceID(std::string_view id) { return IsIDToken(id); }

bool ValidGroupID(std::string_view id) { return IsIDToken(id, 64); }

bool ValidPrefixedHex(std::string_view id, std::string_view prefix, size_t hexDigits) {
  // The prefix test runs first, so substr never starts past the end; "cp_" with 24 digits accepts
  // exactly 27 characters.
  return id.starts_with(prefix) && IsLowerHex(id.substr(prefix.size()), hexDigits);
}

bool ValidClipboardRequestID(std::string_view id) { return ValidPrefixedHex(id, "cp_", 24); }

Result<std::string> NewID(std::string_view prefix, size_t randomBytes) {
  auto hex = RandomHex(randomBytes);
  if (!hex) {
    return Fail(Error::Wrap("make id", hex.error()));
  }
  return std::string(prefix) + *hex;
}

}  // namespace murvane::relayd
