/*
 * Reduces how a request ended to a short label. Capture puts an Observation and a handshake hook
 * into a context; Observe, given that context and the result, stores the label that Source
 * returns.
 */
#include "net/diagnostics.h"

#include <any>

#include "core/context.h"
#include "net/errors.h"

namespace murvane::net {

namespace {
// Only its address matters, as the context key.
const char kObservationKey = 0;
}  // namespace

std::string Observation::Source() const { return outcome.empty() ? "http" : outcome; }

std::pair<Context, std::shared_ptr<Observation>> Capture(const Context& ctx) {
  auto obs = std::make_shared<Observation>();
  Context with_obs = WithValue(ctx, &kObservationKey, obs);
  ClientTrace trace;
  // Once the Observation is gone, the hook does nothing.
  std::weak_ptr<Observation> weak = obs;
  trace.tls_handshake_done = [weak](const Error* err) {
    if (auto o = weak.lock()) {
      // The latest handshake counts: a success clears an earlier failure.
      o->tlsFailed.store(err != nullptr);
    }
  };
  return {WithClientTrace(with_obs, std::move(trace)), obs};
}

std::shared_ptr<Observation> ContextObservation(const Context& ctx) {
  const std::any* value = ctx.Value(&kObservationKey);
  if (value == nullptr) {
    return nullptr;
  }
  // Must name the exact type Capture stores, or any_cast throws.
  return std::any_cast<std::shared_ptr<Observation>>(*value);
}

std::string Outcome(const ResponseHead* response, const Error* error) {
  if (error != nullptr) {
    const Error& e = *error;
    // The first match wins: an error that is both ErrDial and ErrTimeout gives "connect".
    if (e.Is(ErrContextCanceled)) {
      return "canceled";
    }
    if (e.Is(ErrDNS)) {
      return "dns";
    }
    if (e.Is(ErrCertificate) || e.Is(ErrNotTLS)) {
      return "tls_handshake";
    }
    if (e.Is(ErrDial)) {
      return "connect";
    }
    if (e.Is(ErrTimeout) || e.Is(ErrDeadlineExceeded)) {
      return "timeout";
    }
    if (e.Is(ErrEOF) || e.Is(ErrUnexpectedEOF)) {
      return "connection_closed";
    }
    return "transport";
  }
  // 204 gives "http_204"; 0 or 600 gives plain "http".
  if (response == nullptr || response->status < 100 || response->status > 599) {
    return "http";
  }
  return "http_" + std::to_string(response->status);
}

void Observe(const Context& ctx, const ResponseHead* response, const Error* error) {
  auto obs = ContextObservation(ctx);
  if (!obs) {
    return;
  }
  obs->outcome = Outcome(response, error);
  // A failed handshake overrides even "canceled" or "timeout".
  if (error != nullptr && obs->tlsFailed.load()) {
    obs->outcome = "tls_handshake";
  }
}

}  // namespace murvane::net
