// HttpServer: the HTTPS/1.1 server scaffolding under the LAN server. It
// knows no settings: it accepts TCP connections, tunes them for bulk
// transfer, speaks TLS 1.2 or later with the identity it is given, reads
// each request's header under a deadline, hands the request to one handler
// on the connection's own thread and streams the body to it on demand.
//
// Promises: a request header must arrive within the header timeout and a
// kept-alive connection may sit idle for the idle timeout (both measured on
// the injectable clock); a body has no overall limit, only the handler's own
// bounds, and a handler can cut a stalled body read at once (CutReads).
// "Expect: 100-continue" is answered when the handler first reads the body,
// so a refusal before the body costs the client no upload. Close stops
// accepting, closes idle connections, waits for running handlers until its
// context ends, then closes every connection and joins every thread.
//
//   auto srv = net::HttpServer::Start({.host = "0.0.0.0", .port = 18443, .certPEM = c, .keyPEM =
//   k},
//                                     [](net::ServerRequest& req, net::ResponseWriter& w) {
//                                       w.Respond(200, {{"Content-Type", "text/plain"}}, "hi"); });
//   auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
//   (void)(*srv)->Close(ctx);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/signals.h"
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
  Duration readHeaderTimeout = std::chrono::seconds(15);
  Duration idleTimeout = std::chrono::seconds(60);
  size_t maxHeaderBytes = 1 << 20;
  // Accepted connections: no Nagle delay, these socket buffers (0 leaves
  // the kernel's autotuning), keep-alive with this period (0: off).
  int socketBufferBytes = 2 * 1024 * 1024;
  Duration keepAlivePeriod = std::chrono::seconds(30);
  Clock* clock = nullptr;  // SystemClock() when null
};

class Connection;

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
  // ErrReadTimeout after CutReads, ErrUnexpectedEOF when the stream ends
  // early, else the transport's error.
  [[nodiscard]] Result<size_t> ReadBody(std::span<uint8_t> buf);
  // Every pending and later body read fails at once with ErrReadTimeout.
  // Safe from any thread.
  void CutReads();
  [[nodiscard]] bool bodyDone() const;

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

  [[nodiscard]] int Port() const { return port_; }
  // Graceful shutdown until ctx ends, then a forced close; every thread is
  // joined before it returns. The context's error when handlers had to be
  // cut off; later calls return at once.
  Status Close(const Context& ctx);
  // Number of connections currently open (tests).
  [[nodiscard]] size_t OpenConnections() const;

 private:
  friend class Connection;
  HttpServer() = default;
  void acceptLoop();
  void tune(int fd) const;
  void connectionEnded(Connection* c);
  void reapFinished();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  HttpServerOptions options_;
  Handler handler_;
  Clock* clock_ = nullptr;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> shuttingDown_{false};
  std::once_flag closeOnce_;
  Status closeResult_ = Ok();
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Connection>> conns_;
  std::list<std::shared_ptr<Connection>> finished_;
  ChangeSignal changed_;  // a connection changed state or ended
};

}  // namespace murvane::net
