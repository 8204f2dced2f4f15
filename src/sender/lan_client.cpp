/*
 * Builds the pinned HTTP clients for LAN requests and bounds an upload's wait for its response
 * header. newPinnedLANClient wraps the direct transport in lanUploadTransport when the timeout is
 * zero or less. RoundTrip then runs the request on a cancellable child context, which the idle
 * guard, the request and the response body share. The guard's expiry, a failed request or the
 * body's Close cancels that child.
 */
#include "sender/lan_client.h"

#include <any>

#include "core/encoding.h"
#include "core/text.h"
#include "lan/idle_guard.h"

namespace murvane::sender {

namespace {

// The address of this object is the key, so storing and looking up must both use this one
// instance.
const lanTaskKey kLANTask{};

// A pin that matches no certificate stands in for a missing one: an empty
// pin must never fall back to the system's trust store.
constexpr std::string_view kNoPin = " ";

}  // namespace

bool isValidCertFP(std::string_view fingerprint) {
  std::string_view fp = TrimSpace(fingerprint);
  return fp.size() == 64 && HexDecode(fp).has_value();
}

net::ClientOptions PinnedLANClientOptions(boost::asio::io_context& io, Duration timeout) {
  net::ClientOptions o;
  o.io = &io;
  o.dial_timeout = std::chrono::seconds(2);
  o.tls_handshake_timeout = std::chrono::seconds(2);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_idle_per_host = 12;
  o.max_idle_total = 16;
  o.max_conns_per_host = 16;
  // The upload form counts the header limit itself, from the written request.
  o.response_header_timeout = timeout > Duration{0} ? kLANHeaderTimeout : Duration{0};
  o.socket_buffer_bytes = 2 * 1024 * 1024;
  o.keep_alive_period = std::chrono::seconds(30);
  o.body_piece_bytes = 512 * 1024;
  return o;
}

HTTPClient newPinnedLANClient(boost::asio::io_context& io, std::string_view fingerprint,
                              Duration timeout) {
  auto direct = std::make_shared<net::DirectClient>(PinnedLANClientOptions(io, timeout));
  net::TlsConfig tls;
  std::string pin = ToLower(TrimSpace(fingerprint));
  tls.pinned_fingerprint = pin.empty() ? std::string(kNoPin) : pin;
  std::shared_ptr<Transport> transport;
  // The transport holds its own reference to direct, because the client below takes over the other
  // one.
  if (timeout <= Duration{0}) {
    transport = std::make_shared<lanUploadTransport>(std::make_shared<directTransport>(direct),
                                                     kLANHeaderTimeout);
  }
  return HTTPClient(std::move(direct), std::move(tls), timeout, std::move(transport));
}

Context WithLANTask(const Context& parent, transfer::Task task) {
  return WithValue(parent, &kLANTask, std::move(task));
}

transfer::Task LANTaskFrom(const Context& ctx) {
  const std::any* v = ctx.Value(&kLANTask);
  if (v == nullptr) {
    return {};
  }
  // any_cast throws on another type. That cannot happen here, as the key is local to this file and
  // WithLANTask stores only a Task under it.
  return std::any_cast<transfer::Task>(*v);
}

Result<Response> lanUploadTransport::RoundTrip(const Context& ctx, net::Request req) {
  transfer::Task task = LANTaskFrom(ctx);
  auto [rctx, cancel] = WithCancel(ctx);
  const Error expired = Error::WithCause(
      "no LAN response header within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(headerTimeout_).count()) +
          "s of the written request: " + std::string(ErrDeadlineExceeded.message()),
      ErrDeadlineExceeded);
  auto guard = lan::NewIdleGuard(
      rctx, task, headerTimeout_, [cancel = cancel, expired] { cancel(expired); }, ctx.clock());
  // The hook holds the guard weakly, so it does not extend the guard's life and does nothing once
  // the guard is gone.
  std::weak_ptr<lan::IdleGuard> weak = guard;
  net::ClientTrace trace;
  trace.wrote_request = [weak] {
    if (auto g = weak.lock()) {
      g->Start();
    }
  };
  Context traced = net::WithClientTrace(rctx, std::move(trace));
  auto r = next_->RoundTrip(traced, std::move(req));
  // The guard covers the wait for the header only.
  guard->Stop();
  const bool fired = guard->Fired();
  if (!r) {
    Error err = r.error();
    // A failed request has no body whose Close would cancel the child, so it is done here.
    cancel(err);
    // After expiry the transport may report a mere cancellation. Joining the two lets Is match
    // both the original error and ErrDeadlineExceeded.
    if (fired && !err.Is(ErrDeadlineExceeded)) {
      err = Error::WithCause(err.message() + " (" + expired.message() + ")",
                             Error::Join(err, expired));
    }
    return Fail(err);
  }
  // The body is still read under the child context after this return; cancelling here would cut
  // that reading off.
  r->Body = std::make_unique<lanResponseBody>(std::move(r->Body), cancel);
  return r;
}

Status lanResponseBody::Close() {
  // The destructor calls Close too. Only the first call acts and reports the body's status; later
  // ones return Ok.
  if (closed_) {
    return Ok();
  }
  closed_ = true;
  Status st = body_ ? body_->Close() : Ok();
  cancel_();
  return st;
}

}  // namespace murvane::sender
