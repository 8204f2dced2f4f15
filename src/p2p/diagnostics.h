// Diagnostic ids: a session id or a batch id as it may appear in a log line.
//
// Ids are never logged in the clear; DiagnosticID gives a short digest that
// still lets the lines of one session or one batch be matched on both
// devices. It is a pure function, callable from anywhere.
//
//   Logf("delivery batch={} ok={}", p2p::DiagnosticID(batchID), ok);
//   p2p::DiagnosticID("");      // "-"
//   p2p::DiagnosticID("abc");   // "ba7816bf8f01"
#pragma once

#include <string>
#include <string_view>

namespace murvane::p2p {

// "-" for the empty text, else the first 6 bytes of the SHA-256 digest of the
// text's bytes as 12 lower-case hexadecimal digits.
[[nodiscard]] std::string DiagnosticID(std::string_view text);

}  // namespace murvane::p2p
