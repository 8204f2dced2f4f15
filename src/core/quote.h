// Quote: a double-quoted, backslash-escaped form of a text, stable across
// versions because identifiers stored on disk are hashed over it.
//
// Printable runes (categories L, M, N, P, S and the ASCII space) stand as
// they are; '"' and '\' get a backslash; \a \b \f \n \r \t \v are named;
// other control bytes and each byte of invalid UTF-8 become \xNN; other
// non-printable runes become \uNNNN or \UNNNNNNNN (lower-case hex).
//
//   Quote("a\"b\n");   // "\"a\\\"b\\n\""
#pragma once

#include <string>
#include <string_view>

namespace murvane {

[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace murvane
