// HttpServer: the HTTP/1.1 server scaffolding under the LAN server and the
// relay server. It knows no settings: it accepts TCP connections, tunes
// them for bulk transfer, speaks TLS 1.2 or later with the identity it is
// given (or plain HTTP on loopback), reads each request's header, hands the
// request to one handler thread and streams the body to it on demand. A
// handler may turn its connection into a WebSocket session (websocket.h).
//
// What a connection costs: accepting it, its TLS handshake, the wait for a
// request and the header read all run asynchronously on the server's I/O
// thread; a handler thread is taken only once a header is complete, from a
// pool of at most `handlerThreads`. The server bounds, whatever peers do:
//   - open connections: `maxConnectionsPerPeer` per remote address (one
//     beyond it is closed at once) and `maxConnections` in all: at that cap
//     the oldest connection that has not yet completed its first request
//     header makes room for the newcomer (none of them has shown a
//     credential), while connections that are serving or have served a
//     request are never evicted; with none to evict the newcomer is closed;
//   - requests in handlers: `maxHandlersPerPeer` per remote address, those
//     waiting for a thread included; one beyond it answers 429 and closes,
//     so that one peer's stalled requests cannot take the whole pool;
//   - header memory: `maxHeaderBytes` per request (431 beyond it, or for one
//     field over `maxFieldBytes`), and `headerMemory` for all connections
//     together beyond a 32 KiB base each; a connection's buffer shrinks back
//     once its header is parsed;
//   - time: the TLS handshake and first header within `readHeaderTimeout`,
//     a kept-alive connection idle for at most `idleTimeout`, the rest of a
//     body the handler left unread drained within `idleTimeout` (else
//     closed), and one body read or answer write blocked for at most
//     `stallTimeout` of real time (a handler with its own watchdog may lift
//     the read limit), and a body that comes slower than `minBodyRate`
//     bytes a second, averaged over each `bodyRateWindow` that the handler
//     spent waiting for it, is cut (ErrReadTimeout);
//   - credentials: an answer of 401 or 403 says "Connection: close" and
//     ends its connection, and so does any error answer before a request
//     on the connection has succeeded, so a peer without a valid credential
//     never holds a connection past its first request;
//   - framing: a Transfer-Encoding other than one "chunked" answers 501 and
//     closes (what follows such a head is never read as a request);
// A descriptor shortage on accept backs off for a moment instead of
// spinning; a handler thread that cannot be started answers 503. Nothing a
// peer sends can end the process: malformed input answers 400 and closes.
//
// "Expect: 100-continue" is answered when the handler first reads the body,
// so a refusal before the body costs the client no upload. Close stops
// accepting, closes idle connections, waits for running handlers until its
// context ends, then closes every connection and joins every thread.
//
//   auto srv = net::HttpServer::Start({.host = "0.0.0.0", .port = 18443, .certPEM = c, .keyPEM =
//   k},
//       [](net::ServerRequest& req, net::ResponseWriter& w) { w.Respond(200, {}, "hi"); });
//   (void)(*srv)->Close(threeSecondContext);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/errors.h"
#include "protocol/headers.h"

namespace murvane::net {

// "i/o timeout": a body read cut by CutReads or by the connection's deadline.
extern const Error ErrReadTimeout;
// ErrUnexpectedEOF (net/errors.h): the body ended before its declared length.

struct HttpServerOptions {
  std::string host = "0.0.0.0";
  int port = 0;         // 0: a port chosen by the system
  std::string certPEM;  // certificate chain
  std::string keyPEM;
  // Plain HTTP without TLS; only a loopback host is accepted for it.
  bool plain = false;
  Duration readHeaderTimeout = std::chrono::seconds(15);
  Duration idleTimeout = std::chrono::seconds(60);
  Duration stallTimeout = std::chrono::seconds(60);
  size_t maxHeaderBytes = 1 << 20;
  size_t maxFieldBytes = 64 << 10;
  // Accepted connections: no Nagle delay, these socket buffers (0, the
  // default, leaves the kernel's autotuning), keep-alive with this period (0: off).
  int socketBufferBytes = 0;
  Duration keepAlivePeriod = std::chrono::seconds(30);
  size_t maxConnections = 512;
  size_t maxConnectionsPerPeer = 64;
  size_t handlerThreads = 64;
  // Requests of one remote address in handlers (running or waiting for a
  // thread); 0: a quarter of handlerThreads, at least 4.
  size_t maxHandlersPerPeer = 0;
  // The slowest body accepted: bytes a second over each window of waiting
  // for it (0 for either: no floor).
  size_t minBodyRate = 1024;
  Duration bodyRateWindow = std::chrono::seconds(30);
  // A handler's blocking read of a known-length body lets up to this many
  // bytes gather in the socket before it wakes (fewer for a slow body, and
  // never more than the body still owes); 0: it wakes on every arrival.
  // Only with a read stall limit (the limit's watch wakes a read whose
  // bytes trickle in below the mark).
  size_t bodyLowWaterBytes = 0;
  size_t headerMemory = 64 << 20;
  Clock* clock = nullptr;  // SystemClock() when null
  // Tests: asked before each handler thread is started; false makes that
  // start fail as if the system had refused the thread.
  std::function<bool()> threadStartHook = nullptr;
};

class Connection;
class WebSocketSession;
struct WebSocketOptions;
struct WebSocketCallbacks;

// One request as the handler sees it. Valid during the handler call only.
class ServerRequest {
 public:
  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const std::string& target() const { return target_; }
  // The target before any "?".
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const protocol::Headers& headers() const { return headers_; }
  // The declared Content-Length; nullopt when the request declares none.
  [[nodiscard]] std::optional<int64_t> contentLength() const { return contentLength_; }
  [[nodiscard]] const std::string& remoteAddr() const { return remoteAddr_; }
  // Ends when the handler returns, the connection breaks or the server
  // closes for good.
  [[nodiscard]] const Context& context() const { return ctx_; }
  // When the request's header was complete (on the server's clock).
  [[nodiscard]] MonoTime arrival() const { return arrival_; }

  // Reads up to buf.size() bytes of the body; 0 at its end. Errors:
  // ErrReadTimeout after CutReads or a read stalled past its limit,
  // ErrUnexpectedEOF when the stream ends early, else the transport's or
  // the framing's error.
  [[nodiscard]] Result<size_t> ReadBody(std::span<uint8_t> buf);
  // Every pending and later body read fails at once with ErrReadTimeout.
  // Safe from any thread.
  void CutReads();
  [[nodiscard]] bool bodyDone() const;
  // How long one body read may wait without a byte before the connection
  // is cut (the server's stallTimeout by default; 0: no limit, for a
  // handler whose own watchdog calls CutReads; that watchdog then also
  // judges the body's pace, so the server's rate floor is lifted too).
  void SetReadStallLimit(Duration limit);

 private:
  friend class Connection;
  ServerRequest() = default;
  Connection* conn_ = nullptr;
  std::string method_, target_, path_, remoteAddr_;
  protocol::Headers headers_;
  std::optional<int64_t> contentLength_;
  Context ctx_ = Context::Background();
  MonoTime arrival_{};
  bool expectContinue_ = false;
  bool continueSent_ = false;
  Duration readStall_{0};
  // The body's first read and the bytes read of it (the low-water mark).
  std::optional<std::chrono::steady_clock::time_point> bodyBegan_;
  uint64_t bodyRead_ = 0;
};

class ResponseWriter {
 public:
  // Writes a whole answer with Content-Length; later calls do nothing.
  void Respond(int status, const protocol::Headers& headers, std::string_view body);
  [[nodiscard]] bool responded() const { return responded_; }
  [[nodiscard]] int status() const { return status_; }

  // A streamed answer: WriteHeader sends the status line and headers at
  // once. With a Content-Length header the body is that many bytes; without
  // one it is sent chunked. Write sends body bytes as they come; Finish ends
  // a chunked body with its last chunk. A body that the handler leaves short
  // of its length, or unfinished, stays incomplete for the client (the
  // connection closes after it), so a cut stream never looks complete.
  [[nodiscard]] Status WriteHeader(int status, const protocol::Headers& headers);
  [[nodiscard]] Result<size_t> Write(std::span<const uint8_t> data);
  [[nodiscard]] Status Finish();

  // Turns the connection into a WebSocket session once the handler returns
  // (websocket.h). Fails, answering nothing, when the request is not a
  // WebSocket upgrade or an answer was already started; the handler then
  // answers itself.
  [[nodiscard]] Result<std::shared_ptr<WebSocketSession>> AcceptWebSocket(
      const WebSocketOptions& options, WebSocketCallbacks callbacks,
      const protocol::Headers& headers = {});

 private:
  friend class Connection;
  ResponseWriter() = default;
  Connection* conn_ = nullptr;
  bool responded_ = false;
  int status_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool complete_ = false;
  bool failed_ = false;
  int64_t remaining_ = 0;  // body bytes still owed under Content-Length
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  // Listens on options.host:options.port and starts serving.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options,
                                                                 Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] int Port() const;
  // Graceful shutdown until ctx ends, then a forced close; every thread is
  // joined before it returns. The context's error when handlers had to be
  // cut off; later calls return at once.
  Status Close(const Context& ctx);
  // Connections currently open, WebSocket sessions included.
  [[nodiscard]] size_t OpenConnections() const;
  // Handler threads currently alive (running or idle in the pool).
  [[nodiscard]] size_t HandlerThreads() const;

  struct Impl;

 private:
  HttpServer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace murvane::net
