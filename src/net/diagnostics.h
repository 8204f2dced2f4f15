// Connection diagnostics: why a direct request failed, in one word.
//
// Outcome classifies a request's result into a short code: "canceled",
// "dns", "tls_handshake", "connect", "timeout", "connection_closed",
// "transport", "http" or "http_<status>". An Observation carries the code of
// the requests made under one context from where they are made to where the
// result is reported; it also watches the TLS handshakes, because a failed
// handshake may surface as a plain broken connection.
//
//   auto [ctx2, obs] = Capture(ctx);
//   auto r = client.Fetch(ctx2, std::move(req), kLimit);
//   Observe(ctx2, r);                // after every request made with ctx2
//   Logf("relay check: {}", obs->Source());
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "net/direct_client.h"

namespace murvane::net {

// The outcome of the requests made under one context. Not for concurrent
// requests: outcome is written by Observe on the caller's thread.
struct Observation {
  // The latest outcome code; empty before any request.
  std::string outcome;
  // Whether the latest TLS handshake made under the context failed; set on
  // the client's I/O thread.
  std::atomic<bool> tlsFailed{false};

  // outcome, or "http" while it is empty.
  [[nodiscard]] std::string Source() const;
};

// A child of ctx that carries a new Observation and records the result of
// every TLS handshake made under it.
[[nodiscard]] std::pair<Context, std::shared_ptr<Observation>> Capture(const Context& ctx);

// The classification of a request's response and error (either may be null).
[[nodiscard]] std::string Outcome(const ResponseHead* response, const Error* error);

// Records Outcome(response, error) in the observation ctx carries, or
// "tls_handshake" when there is an error and the latest handshake failed.
// Does nothing when ctx carries no observation.
void Observe(const Context& ctx, const ResponseHead* response, const Error* error);

// The same for a request's result.
template <typename T>
requires std::is_base_of_v<ResponseHead, T>
void Observe(const Context& ctx, const Result<T>& result) {
  if (result) {
    Observe(ctx, &*result, nullptr);
  } else {
    Observe(ctx, nullptr, &result.error());
  }
}
template <typename T>
requires std::is_base_of_v<ResponseHead, T>
[[nodiscard]] std::string Outcome(const Result<T>& result) {
  return result ? Outcome(&*result, nullptr) : Outcome(nullptr, &result.error());
}

// The observation ctx carries, or nullptr.
[[nodiscard]] std::shared_ptr<Observation> ContextObservation(const Context& ctx);

}  // namespace murvane::net
