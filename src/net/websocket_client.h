// WebSocket: the client side of one ws:// or wss:// connection, for the
// relay session.
//
// Dial resolves through a DirectClient's resolver and runs on its
// io_context, on one strand: TCP connect, TLS (net/tls_setup.h: TLS 1.2+,
// the system store or a RootStore, the host name or IP checked, SNI for
// names; never a proxy) and the upgrade, all within handshakeTimeout on the
// context's clock. The end of the context closes the connection, during the
// dial and after it. A refused upgrade fails with "handshake answered HTTP
// <status>".
//
// Once open: Read blocks for the next message (at most maxMessageBytes,
// else the read fails); pings are answered with their payload by the
// stream while a Read runs, and OnPing hears each one first. WriteText sends
// one text frame; concurrent writers are serialised. Deadlines are timers
// of the context's clock that close the connection when they fire. Close
// may be called from any thread, at any time.
//
//   auto ws = WebSocket::Dial(ctx, DefaultDirectClient(), "wss://relay/api/v1/ws", {});
//   (*ws)->SetReadDeadline(std::chrono::seconds(90));
//   auto msg = (*ws)->Read();
#pragma once

#include <utility>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "net/tls.h"

namespace murvane::net {

struct WebSocketDialOptions {
  // Extra header fields of the upgrade request.
  Headers headers{};
  TlsConfig tls{};
  // TCP, TLS and the upgrade together.
  Duration handshakeTimeout = std::chrono::seconds(15);
  // Largest message Read takes; a larger one fails the read.
  size_t maxMessageBytes = 16u << 20;
};

class WebSocket {
 public:
  class Impl;

  [[nodiscard]] static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx,
                                                               DirectClient& client,
                                                               const std::string& url,
                                                               WebSocketDialOptions options);
  // Closes the connection.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message. Not for two threads at once.
  [[nodiscard]] Result<std::string> Read();
  // One text frame, within timeout (else the connection is closed).
  [[nodiscard]] Status WriteText(std::string_view text, Duration timeout);
  // A read that has not finished timeout from now closes the connection;
  // replaces the previous read deadline.
  void SetReadDeadline(Duration timeout);
  // Hears every ping's payload, on the I/O thread, before its pong is sent.
  void OnPing(std::function<void(std::string_view payload)> fn);
  // Closes the TCP connection at once; a running Read or WriteText fails.
  void Close();

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace murvane::net
