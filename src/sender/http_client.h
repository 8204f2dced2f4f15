// HTTPClient: the one HTTP client type of the sender. It holds a direct
// client (connections on the sender's io_context), the TLS settings of its
// requests, an optional whole-request time limit and an optional transport
// decorator that sits between the caller and the connection (the LAN upload
// transport; later the tracked and gated transports).
//
// Promises: a request never leaves with TLS settings other than the
// client's; with a time limit the limit also covers reading the body (the
// body's Close ends it); the decorator sees every request made through Do
// and, through ControlClient, every control request of Task::Sync, so that
// a check or a move to another address of the peer applies to both.
//
//   HTTPClient relay(direct, {}, Duration{0});
//   auto r = relay.Do(ctx, net::Request{.url = base + "/api/v1/devices"});
//   auto stop = task.Sync(ctx, relay.ControlClient(), controlURL, token);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "sender/readers.h"
#include "transfer/lan_control.h"

namespace murvane::sender {

// A response whose body the caller reads and must close (destroying it
// closes it too).
struct Response : net::ResponseHead {
  std::unique_ptr<ReadCloser> Body;
};

// Reads the whole body, refusing one longer than max.
[[nodiscard]] Result<std::string> ReadBody(Response& r, size_t max);

// The APIError of a reply that is not a success, parsed from the first
// kAPIErrorBodyLimit bytes of its body (none when it has no body or the read
// fails). The body is left open for the caller to close.
[[nodiscard]] Error ReplyError(Response& r);

// A request decorator. RoundTrip must not change what the caller holds: a
// decorator that needs other headers, another address or another context
// changes its own copy (the request comes by value).
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<Response> RoundTrip(const Context& ctx, net::Request req) = 0;
  // Runs before each control request (see transfer::ControlClient::before);
  // on the client's I/O thread, so it must not block.
  [[nodiscard]] virtual Status BeforeControl(net::Request& /*req*/) { return Ok(); }
};

// A decorator that takes part in the receiver's multipart session of a LAN
// upload (the tracked transport of tracked LAN sends): a multipart upload
// hands it the session the receiver opened.
class lanSessionTracker {
 public:
  virtual ~lanSessionTracker() = default;
  [[nodiscard]] virtual Status trackLANSession(const std::string& transferID, int64_t chunkSize,
                                               int64_t chunkCount) = 0;
};

// The transport that sends through a direct client.
class directTransport final : public Transport {
 public:
  explicit directTransport(std::shared_ptr<net::DirectClient> client)
      : client_(std::move(client)) {}
  Result<Response> RoundTrip(const Context& ctx, net::Request req) override;

 private:
  std::shared_ptr<net::DirectClient> client_;
};

class HTTPClient {
 public:
  HTTPClient() = default;
  // transport nullptr sends straight through client.
  HTTPClient(std::shared_ptr<net::DirectClient> client, net::TlsConfig tls, Duration timeout,
             std::shared_ptr<Transport> transport = nullptr);
  HTTPClient(const HTTPClient&) = default;
  HTTPClient(HTTPClient&&) noexcept = default;
  // Copy and swap: what this client held goes as a whole, as in its
  // destructor, so its owner goes after its connections.
  HTTPClient& operator=(HTTPClient other) noexcept;
  ~HTTPClient() = default;

  [[nodiscard]] explicit operator bool() const { return client_ != nullptr; }

  // Sends req with the client's TLS settings.
  [[nodiscard]] Result<Response> Do(const Context& ctx, net::Request req) const;
  void CloseIdleConnections() const;
  // The control loops' client: the same connections, TLS and decorator.
  [[nodiscard]] transfer::ControlClient ControlClient() const;

  [[nodiscard]] const std::shared_ptr<net::DirectClient>& Direct() const { return client_; }
  [[nodiscard]] const net::TlsConfig& TLS() const { return tls_; }
  [[nodiscard]] Duration Timeout() const { return timeout_; }
  [[nodiscard]] const std::shared_ptr<Transport>& Decorator() const { return transport_; }
  // The decorator's trackLANSession when it offers one; nullptr otherwise.
  [[nodiscard]] lanSessionTracker* SessionTracker() const {
    return dynamic_cast<lanSessionTracker*>(transport_.get());
  }

  // This client, keeping owner alive as long as it or any copy of it lives:
  // a client a sender hands out holds the sender whose I/O thread runs its
  // connections.
  [[nodiscard]] HTTPClient HeldBy(std::shared_ptr<const void> owner) const;

 private:
  // Declared first, so it goes last: the connections close while the owner
  // still runs them (also on assignment, see operator=).
  std::shared_ptr<const void> owner_;
  std::shared_ptr<net::DirectClient> client_;
  net::TlsConfig tls_;
  Duration timeout_{0};
  std::shared_ptr<Transport> transport_;
};

}  // namespace murvane::sender
