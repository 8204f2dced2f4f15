// DirectClient: the process-wide HTTP/1.1 client for requests that must reach
// the relay server or a peer directly.
//
// It never uses a proxy (no system or environment setting is read), keeps
// idle connections per host, port and TLS verification for reuse, ends every
// request when its Context ends (a blocked connect, handshake or read stops
// at once), streams request and response bodies, never follows redirects (a
// 3xx answer is returned as it is, so an Authorization header never reaches
// another host) and bounds every read: the response header by the client's
// limit, a buffered body by the caller's limit, a streamed body by the size
// of each read. Errors wrap the tags of net/errors.h so that the step that
// failed can be told (see net/diagnostics.h).
//
// The answer is read while the request is still being written: a server
// that answers early (a 409 before a large body is taken, then a close)
// is seen as that answer, not as the write error its close causes; such a
// connection is not reused, and `wrote_request` is not reported. A pinned
// connection that fails its pin says which fingerprint it saw ("LAN TLS cert
// fingerprint mismatch: got <seen>, want <pin>", or "peer presented no TLS
// certificate"), tagged ErrCertificate.
//
//   auto r = DefaultDirectClient().Fetch(ctx, {.url = "https://relay.example/v1/ping"}, 4096);
//   if (!r) return Fail(Error::Wrap("ping relay", r.error()));
//   if (r->status != 200) ...
//
// Besides the blocking forms (Do, Fetch) there is AsyncFetch, which runs the
// whole request on the client's io_context and calls back when done, so that
// many short periodic requests do not each hold a thread.
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/errors.h"
#include "net/tls.h"

namespace murvane::net {

namespace internal {
class ClientCore;
class Exchange;
}  // namespace internal

// Header fields in the order given; names compare ignoring ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a field (a name may repeat).
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  // The first value of name.
  [[nodiscard]] std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of name, one per field line, in order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Fills buffer with the next bytes of a streamed upload and returns how many
// it wrote; 0 ends the body. Called on the requesting thread for Do and
// Fetch; for AsyncFetch on the client's I/O thread, where it must not block.
// A source that may wait should watch the request's context.
using BodySource = std::function<Result<size_t>(std::span<char> buffer)>;

struct Request {
  std::string method = "GET";
  // "http://" or "https://" URL; user info is refused, a fragment dropped.
  std::string url{};
  // Host is set by the client; Content-Length and Transfer-Encoding too.
  Headers headers{};
  // The body, when source is empty.
  std::string body{};
  // A streamed body instead of body.
  BodySource source{};
  // Length of the streamed body: sent as Content-Length and enforced; when
  // absent the body is sent chunked.
  std::optional<uint64_t> content_length{};
  TlsConfig tls{};
  // Replaces the client's response_header_timeout for this request (zero:
  // no limit), for a request whose answer may wait on a person.
  std::optional<Duration> response_header_timeout{};
};

struct ResponseHead {
  int status = 0;
  std::string reason{};
  Headers headers{};
  // The announced Content-Length, when there is one.
  std::optional<uint64_t> content_length{};
};

// The body of a response from Do, read by the caller in bounded reads.
// Reading it to its end hands the connection back for reuse; destroying or
// closing it earlier closes the connection. Reads end with the request's
// Context. Not for the client's I/O thread (it would wait for itself).
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::shared_ptr<internal::Exchange> exchange);
  ResponseBody(ResponseBody&&) noexcept;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ~ResponseBody();

  // Reads up to out.size() bytes; 0 at the end of the body. After Close
  // it fails with ErrConnClosed.
  [[nodiscard]] Result<size_t> Read(std::span<char> out);
  // Reads the rest; fails with ErrBodyTooLarge when it is longer than max.
  [[nodiscard]] Result<std::string> ReadAll(size_t max);
  void Close();

 private:
  std::shared_ptr<internal::Exchange> exchange_;
  bool closed_ = false;
};

struct Response : ResponseHead {
  ResponseBody body;
};

struct BufferedResponse : ResponseHead {
  std::string body;
};

// Events of a request, for diagnostics. Hooks run on the client's I/O thread
// and must only record or signal. Attach them with WithClientTrace.
struct ClientTrace {
  // A connection was taken for the request; reused tells whether it was idle
  // in the pool.
  std::function<void(bool reused)> got_conn{};
  // A TCP connect to addr ("ip:port") starts / ended (err null on success).
  std::function<void(const std::string& addr)> connect_start{};
  std::function<void(const std::string& addr, const Error* err)> connect_done{};
  // A TLS handshake starts / ended (err null on success).
  std::function<void()> tls_handshake_start{};
  std::function<void(const Error* err)> tls_handshake_done{};
  // The whole request, body included, was written.
  std::function<void()> wrote_request{};
  // The first byte of the response arrived.
  std::function<void()> got_first_response_byte{};
  // An interim answer (1xx other than 101) arrived with its headers; an
  // error ends the request with that error.
  std::function<Status(int status, const Headers& headers)> got_1xx_response{};
};

// A child of ctx whose requests report to trace; hooks already on ctx keep
// running after the new ones.
[[nodiscard]] Context WithClientTrace(const Context& ctx, ClientTrace trace);
// The trace attached to ctx, or nullptr.
[[nodiscard]] const ClientTrace* ContextClientTrace(const Context& ctx);

// Turns a host name into IP addresses. The default asks the system resolver;
// tests install their own so that no lookup leaves the machine. IP literals
// in a URL never reach the resolver.
class Resolver {
 public:
  using Done = std::function<void(Result<std::vector<std::string>> addresses)>;
  virtual ~Resolver() = default;
  // Calls done exactly once, on any thread, with the addresses as text or an
  // error (DnsError). The client stops waiting when the request ends.
  virtual void Resolve(const std::string& host, Done done) = 0;
};

struct ClientOptions {
  // A shared io_context run by the caller; nullptr makes the client run its
  // own on one thread.
  boost::asio::io_context* io = nullptr;
  // nullptr: the system resolver.
  std::shared_ptr<Resolver> resolver{};
  // Limits of the connect (resolving included) and of the TLS handshake, on
  // the request context's clock.
  Duration dial_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // Idle connections older than this are not reused (on clock).
  Duration idle_timeout = std::chrono::seconds(90);
  size_t max_idle_per_host = 2;
  size_t max_idle_total = 100;
  // At most this many connections (busy and idle) per host, port and TLS
  // verification; 0: no cap. A request that needs a new connection while
  // its host is at the cap waits, bounded by its Context, for one to come
  // back idle (it takes that one) or to close (it dials).
  size_t max_conns_per_host = 0;
  // Once the whole request is written, the response header must begin and
  // end within this (on the request context's clock); 0: no limit.
  Duration response_header_timeout{0};
  // SO_SNDBUF and SO_RCVBUF of every new connection; 0 keeps the kernel's
  // autotuning.
  int socket_buffer_bytes = 0;
  // TCP keep-alive is on for every connection; this sets its idle time and
  // probe interval (TCP_KEEPIDLE, TCP_KEEPINTVL); 0 keeps the system's.
  Duration keep_alive_period{0};
  // Bytes asked of a streamed request body's source for each write.
  size_t body_piece_bytes = 64 * 1024;
  // Largest response header accepted.
  uint32_t max_header_bytes = 1 << 20;
  // Clock of the idle pool; nullptr: SystemClock().
  Clock* clock = nullptr;
};

class DirectClient {
 public:
  explicit DirectClient(ClientOptions options = {});
  // Ends running requests with ErrClientClosed and closes idle connections.
  // Bodies of finished requests must be dropped first.
  ~DirectClient();
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  // Sends the request and returns once the response header has arrived; the
  // body is read through Response::body.
  [[nodiscard]] Result<Response> Do(const Context& ctx, Request request);

  // Do and read the whole body, refusing one longer than max_body.
  [[nodiscard]] Result<BufferedResponse> Fetch(const Context& ctx, Request request,
                                               size_t max_body);

  // Fetch without blocking: done runs once on the client's I/O thread.
  void AsyncFetch(const Context& ctx, Request request, size_t max_body,
                  std::function<void(Result<BufferedResponse>)> done);
  [[nodiscard]] std::future<Result<BufferedResponse>> FetchAsync(const Context& ctx,
                                                                 Request request, size_t max_body);

  // Closes every idle connection.
  void CloseIdleConnections();
  [[nodiscard]] size_t IdleConnections() const;

  [[nodiscard]] boost::asio::io_context& io();
  // The resolver its connections use (WebSocket dials share it).
  [[nodiscard]] std::shared_ptr<Resolver> resolver() const;

 private:
  std::shared_ptr<internal::ClientCore> core_;
};

// The process-wide client, created on first use and never destroyed.
[[nodiscard]] DirectClient& DefaultDirectClient();

}  // namespace murvane::net
