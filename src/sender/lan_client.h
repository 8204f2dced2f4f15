// The HTTP client of every LAN request of the sender, pinned to the peer's
// certificate fingerprint, and the upload transport of its upload form.
//
// Trust rests on the fingerprint alone: each new TLS connection must show a
// leaf certificate whose SHA-256 equals the pin (trimmed, any letter case)
// before a byte of a request is written; otherwise the request fails with
// "LAN TLS cert fingerprint mismatch: got <seen>, want <pin>" or "peer
// presented no TLS certificate" (tagged net::ErrCertificate). HTTP/1.1 only,
// redirects returned as they are.
//
// With a whole-request timeout the client sends directly, with a 30 s limit
// for the response header. With timeout 0 (uploads) the lanUploadTransport
// takes that limit over: it counts from the moment the request has been
// fully written, stands still while the upload's task is held (paused), and
// ends the request at once when the task is cancelled or failed. The task
// travels in the request's context (WithLANTask).
//
//   auto client = sender::newPinnedLANClient(io, device.lan_cert_fp, Duration{0});
//   auto r = client.Do(sender::WithLANTask(ctx, task), std::move(push));
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "sender/http_client.h"
#include "transfer/task.h"

namespace murvane::sender {

inline constexpr Duration kLANHeaderTimeout = std::chrono::seconds(30);

// True when the trimmed text is 64 hexadecimal digits (either case).
[[nodiscard]] bool isValidCertFP(std::string_view fingerprint);

// The pinned client's connection settings: 2 s connect and handshake, 30 s
// keep-alive, 2 MiB socket buffers, 512 KiB body pieces, 60 s idle, 16 idle
// in all and 12 per host, at most 16 connections per host.
[[nodiscard]] net::ClientOptions PinnedLANClientOptions(boost::asio::io_context& io,
                                                        Duration timeout);

// A client pinned to fingerprint. timeout 0: the upload form (see above).
[[nodiscard]] HTTPClient newPinnedLANClient(boost::asio::io_context& io,
                                            std::string_view fingerprint, Duration timeout);

// The key under which a LAN upload's task travels in a request's context.
struct lanTaskKey {};
[[nodiscard]] Context WithLANTask(const Context& parent, transfer::Task task);
// The task under lanTaskKey; an absent task when there is none.
[[nodiscard]] transfer::Task LANTaskFrom(const Context& ctx);

// The upload transport. Each request gets its own idle guard (lan/idle_guard.h)
// on a cancellable child of its context: started by the fully written
// request, stopped once the response header is in (or the request failed).
// On expiry the child is cancelled with a deadline-exceeded cause, and the
// request's error carries that cause. The response body keeps the child
// until its Close.
class lanUploadTransport final : public Transport {
 public:
  lanUploadTransport(std::shared_ptr<Transport> next, Duration headerTimeout)
      : next_(std::move(next)), headerTimeout_(headerTimeout) {}
  Result<Response> RoundTrip(const Context& ctx, net::Request req) override;
  Status BeforeControl(net::Request& req) override { return next_->BeforeControl(req); }

 private:
  std::shared_ptr<Transport> next_;
  Duration headerTimeout_;
};

// A response body that passes reads through and, on Close, closes the body
// and then cancels its request's context.
class lanResponseBody final : public ReadCloser {
 public:
  lanResponseBody(std::unique_ptr<ReadCloser> body, CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~lanResponseBody() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> out) override { return body_->Read(out); }
  Status Close() override;

 private:
  std::unique_ptr<ReadCloser> body_;
  CancelFunc cancel_;
  bool closed_ = false;
};

}  // namespace murvane::sender
