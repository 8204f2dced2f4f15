// The components of an http or https URL that a direct request needs.
//
//   auto u = ParseUrl("https://[::1]:8443/v1/items?x=1");
//   u->host;         // "::1"      u->host_port;   // "[::1]:8443"
//   u->target;       // "/v1/items?x=1"
//   u->display;      // "https://[::1]:8443/v1/items" (no query: it may hold secrets)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::net {

struct Url {
  std::string scheme;  // "http" or "https"
  bool tls = false;
  std::string host;         // lower-case, IPv6 without brackets
  uint16_t port = 0;        // the scheme's default when the URL names none
  std::string host_port;    // host (bracketed when IPv6) ":" port
  std::string host_header;  // host_port without a default port
  std::string target;       // path and query, "/" at least
  std::string display;      // scheme, host, port and path, for messages
};

// Refuses other schemes, user info, an empty host, a bad port and control
// characters or spaces; drops a fragment.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

}  // namespace murvane::net
