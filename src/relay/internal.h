// Helpers shared by the relay client's files and their tests.
#pragma once

#include <string>
#include <string_view>

namespace murvane::relay {

// text escaped as one URL path segment (everything but unreserved
// characters percent-encoded).
[[nodiscard]] std::string EscapePathSegment(std::string_view text);

}  // namespace murvane::relay
