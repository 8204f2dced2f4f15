// WebSocket sessions on the HTTP server: a handler that accepts an upgrade
// (ResponseWriter::AcceptWebSocket) gets a WebSocketSession, and once the
// handler returns the connection leaves the handler pool and runs on the
// server's I/O thread, holding no thread of its own.
//
// Promises: text messages only (a binary one closes the session with 1003),
// each at most `maxMessageBytes` (else 1009); a ping every `pingInterval`;
// the session closes when nothing at all (message, ping or pong) arrived
// for `silenceTimeout` (both on the server's clock); outgoing messages
// queue up to `maxQueuedBytes`, beyond which the session closes with 1008
// rather than buffer without end. Callbacks run on the I/O thread one at a
// time and must not block. onClosed runs exactly once, also when the
// session never opened.
//
//   auto ws = w.AcceptWebSocket({}, {.onText = [](auto& s, std::string_view m) { s->SendText(m); },
//                                    .onClosed = [](uint16_t code) { forget(code); }});
//   if (!ws) w.Respond(400, {}, "not a websocket upgrade");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace murvane::net {

struct WebSocketOptions {
  Duration pingInterval = std::chrono::seconds(30);
  Duration silenceTimeout = std::chrono::seconds(90);
  Duration handshakeTimeout = std::chrono::seconds(10);
  size_t maxMessageBytes = 64 << 10;
  size_t maxQueuedBytes = 8 << 20;
};

// Close codes used here.
inline constexpr uint16_t kWsNormal = 1000;
inline constexpr uint16_t kWsGoingAway = 1001;
inline constexpr uint16_t kWsUnsupported = 1003;
inline constexpr uint16_t kWsPolicy = 1008;
inline constexpr uint16_t kWsTooBig = 1009;
// No close frame was received (the stream broke or timed out).
inline constexpr uint16_t kWsAbnormal = 1006;

class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  // Queues a text message; does nothing once the session is closing.
  virtual void SendText(std::string text) = 0;
  // Sends a close frame after what is queued and ends the session.
  virtual void Close(uint16_t code, std::string reason = {}) = 0;
  // Drops the connection at once, without a close frame: to the peer it
  // looks like a broken network. onClosed hears kWsAbnormal. Any thread.
  virtual void Cut() = 0;
  [[nodiscard]] virtual bool open() const = 0;
  [[nodiscard]] virtual const std::string& remoteAddr() const = 0;
};

struct WebSocketCallbacks {
  // After the handshake succeeded.
  std::function<void(const std::shared_ptr<WebSocketSession>&)> onOpen;
  std::function<void(const std::shared_ptr<WebSocketSession>&, std::string_view)> onText;
  // The close code the peer sent, or kWsAbnormal.
  std::function<void(uint16_t code)> onClosed;
};

}  // namespace murvane::net
