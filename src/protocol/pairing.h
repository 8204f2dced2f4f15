// Pairing token helpers: the token carried by a request's Authorization
// header, and the test that keeps pairing material out of the history.
//
//   std::string token = BearerToken(" bearer abc123 ");          // "abc123"
//   if (ContainsPairingMaterial(text, cfg.Token)) text.clear();  // keep it out of history
#pragma once

#include <string>
#include <string_view>

namespace murvane::protocol {

// The token after a case-insensitive "Bearer " scheme, trimmed; "" when the
// value holds no bearer token.
[[nodiscard]] std::string BearerToken(std::string_view authorization);

// True when token is non-empty and occurs in text, or when text holds a
// pairing link ("murvane://pair", in any letter case).
[[nodiscard]] bool ContainsPairingMaterial(std::string_view text, std::string_view token);

}  // namespace murvane::protocol
