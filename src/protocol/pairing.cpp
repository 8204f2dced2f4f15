/*
 * Extracts a bearer token from a header value and searches text for the token or a pairing link.
 */
#include "protocol/pairing.h"

#include "core/text.h"

namespace murvane::protocol {
namespace {
constexpr std::string_view kBearerScheme = "Bearer ";
constexpr std::string_view kPairingScheme = "murvane://pair";
}  // namespace

std::string BearerToken(std::string_view authorization) {
  std::string_view v = TrimSpace(authorization);
  // Trimming has already cut a lone "Bearer " to six characters, shorter than the seven of the
  // scheme, so it yields "".
  if (v.size() < kBearerScheme.size() ||
      !EqualFoldAscii(v.substr(0, kBearerScheme.size()), kBearerScheme)) {
    return "";
  }
  return std::string(TrimSpace(v.substr(kBearerScheme.size())));
}

bool ContainsPairingMaterial(std::string_view text, std::string_view token) {
  if (!token.empty() && text.find(token) != std::string_view::npos) {
    return true;
  }
  // Only the link ignores case; the token above must match exactly.
  return ToLower(text).find(kPairingScheme) != std::string::npos;
}

}  // namespace murvane::protocol
