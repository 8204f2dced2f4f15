// Process-wide values of the application layer that never change: the test
// for a history text ID and the pairing page.
//
//   if (!isTextID(id)) return;                       // never read, write or delete
//   auto html = renderPairPage({uri, nonce, image});  // the "pair" page
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::app {

// A text ID: exactly 26 characters of the RFC 4648 base32 alphabet
// (upper-case A-Z and the digits 2-7).
inline constexpr size_t kTextIDLength = 26;
[[nodiscard]] bool isTextID(std::string_view id);

// The values the "pair" page receives.
struct pairPage {
  std::string URI;    // the pairing address
  std::string Nonce;  // the response's script nonce
  std::string Image;  // the QR code as "data:image/png;base64," + base64
};

// The pairing page. Every value is HTML-escaped; the details paragraph is
// filled by the page's own script (it runs only under the nonce) with
// textContent, so nothing of the address is ever parsed as markup. Fails
// when Image is not a PNG data address with valid base64, or the nonce is
// not a plain token.
[[nodiscard]] Result<std::string> renderPairPage(const pairPage& page);

// &, <, >, " and ' as character references.
[[nodiscard]] std::string htmlEscape(std::string_view text);

}  // namespace murvane::app
