#include <utility>

#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace murvane::net {

const Error ErrReadTimeout = Error::Sentinel("i/o timeout");

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// What is read from a body that the handler left unread, so that the
// connection can serve the next request; a longer rest closes it.
constexpr size_t kMaxDrainBytes = 256 * 1024;

void SignalFd(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Only HTTP/1.1 is offered.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) {
      break;
    }
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string PeerAddress(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &sa, sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &sa, sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  Context base = Context::Background();
  CancelFunc cancelAll;
};

enum class ConnState { kNew, kIdle, kActive, kEnded };

class Connection {
 public:
  Connection(HttpServer& server, int fd, std::string remote)
      : server_(server),
        sock_(server.impl_->io),
        stream_(sock_, server.impl_->tls),
        fd_(fd),
        remote_(std::move(remote)) {
    beast::error_code ec;
    sock_.assign(asio::ip::tcp::v4(), fd, ec);
    auto [ctx, cancel] = WithCancel(server.impl_->base);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  ~Connection() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void Run() {
    thread_ = std::thread([this] { Serve(); });
  }
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Breaks the connection: every read and write fails from now on.
  void Kill() {
    killed_.store(true);
    {
      std::lock_guard<std::mutex> lock(fdMu_);
      if (!closed_) {
        ::shutdown(fd_, SHUT_RDWR);
      }
    }
    cancel_();
  }
  void CutReads() {
    cut_.store(true);
    std::lock_guard<std::mutex> lock(fdMu_);
    if (!closed_) {
      ::shutdown(fd_, SHUT_RD);
    }
  }
  ConnState state() const { return state_.load(); }

  Result<size_t> ReadBody(ServerRequest& req, std::span<uint8_t> buf);
  void Respond(ResponseWriter& w, int status, const protocol::Headers& headers,
               std::string_view body);
  Status WriteHeader(ResponseWriter& w, int status, const protocol::Headers& headers);
  Result<size_t> Write(ResponseWriter& w, std::span<const uint8_t> data);
  Status Finish(ResponseWriter& w);
  bool bodyDone() const { return parser_ && parser_->is_done(); }

 private:
  void Serve();
  bool ServeOne(bool first);
  void SetState(ConnState s) {
    state_.store(s);
    server_.changed_.Notify();
  }
  // Runs fn (Kill) when d passes on the server's clock, unless disarmed.
  std::shared_ptr<Timer> Arm(Duration d) {
    std::weak_ptr<bool> alive = alive_;
    return server_.clock_->AfterFunc(d, [this, alive] {
      if (alive.lock()) {
        Kill();
      }
    });
  }

  HttpServer& server_;
  asio::ip::tcp::socket sock_;
  ssl::stream<asio::ip::tcp::socket&> stream_;
  int fd_;
  std::string remote_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<ConnState> state_{ConnState::kNew};
  std::atomic<bool> killed_{false};
  std::atomic<bool> cut_{false};
  // Kill and CutReads may come from timers and other threads; they never
  // touch the descriptor once it is closed (its number may be reused).
  std::mutex fdMu_;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool closeAfter_ = false;
  // The client holds its body back until it sees "100 Continue". An answer
  // given before that closes the connection: inviting the body after a
  // final answer would read as the answer to the client's next request.
  bool continueOwed_ = false;
  std::shared_ptr<Timer> firstHeaderTimer_;
};

void Connection::Serve() {
  // Covers the handshake and the first request's header; ServeOne stops it
  // once that header is in, so it never limits the first handler.
  firstHeaderTimer_ = Arm(server_.options_.readHeaderTimeout);
  auto headerTimer = firstHeaderTimer_;
  beast::error_code ec;
  stream_.handshake(ssl::stream_base::server, ec);
  if (ec) {
    headerTimer->Stop();
  } else {
    bool first = true;
    while (!killed_.load() && ServeOne(first)) {
      first = false;
    }
    // Tell the peer we are done; never wait for its answer.
    SSL_shutdown(stream_.native_handle());
  }
  headerTimer->Stop();
  alive_.reset();
  cancel_();
  {
    std::lock_guard<std::mutex> lock(fdMu_);
    closed_ = true;
    beast::error_code ignored;
    sock_.close(ignored);
  }
  SetState(ConnState::kEnded);
  server_.connectionEnded(this);
}

bool Connection::ServeOne(bool first) {
  beast::error_code ec;
  std::shared_ptr<Timer> timer;
  if (!first) {
    SetState(ConnState::kIdle);
    if (server_.shuttingDown_.load()) {
      return false;
    }
    // Wait for the first byte of the next request under the idle timeout.
    if (buffer_.size() == 0) {
      auto idle = Arm(server_.options_.idleTimeout);
      size_t n = stream_.read_some(buffer_.prepare(16 * 1024), ec);
      idle->Stop();
      if (ec || n == 0) {
        return false;
      }
      buffer_.commit(n);
    }
  }
  timer = first ? std::move(firstHeaderTimer_) : Arm(server_.options_.readHeaderTimeout);
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_.options_.maxHeaderBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(stream_, buffer_, *parser_, ec);
  if (ec == http::error::need_buffer) {
    ec = {};  // body bytes came with the header; they are read on demand
  }
  if (timer) {
    timer->Stop();
  }
  if (ec) {
    if (ec != http::error::end_of_stream && ec != asio::error::eof && !killed_.load() &&
        ec.category() == http::make_error_code(http::error::bad_method).category()) {
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.set(http::field::connection, "close");
      bad.body() = "400 Bad Request";
      bad.prepare_payload();
      beast::error_code wec;
      http::write(stream_, bad, wec);
    }
    return false;
  }
  SetState(ConnState::kActive);
  auto& msg = parser_->get();
  ServerRequest req;
  req.conn_ = this;
  req.method_ = std::string(msg.method_string());
  req.target_ = std::string(msg.target());
  req.path_ = req.target_.substr(0, req.target_.find('?'));
  for (const auto& f : msg) {
    req.headers_.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
  }
  // A chunked body has no declared length; a request with neither header
  // has an empty body.
  if (!parser_->chunked()) {
    req.contentLength_ =
        parser_->content_length() ? static_cast<int64_t>(*parser_->content_length()) : 0;
  }
  req.remoteAddr_ = remote_;
  req.arrival_ = server_.clock_->Monotonic();
  req.expectContinue_ = EqualFoldAscii(TrimSpace(req.headers_.Value("Expect")), "100-continue");
  continueOwed_ = req.expectContinue_ && !parser_->is_done();
  auto [reqCtx, reqCancel] = WithCancel(ctx_);
  req.ctx_ = reqCtx;
  closeAfter_ = !msg.keep_alive();

  ResponseWriter w;
  w.conn_ = this;
  try {
    server_.handler_(req, w);
  } catch (const std::exception& e) {
    Logf("http handler {}: {}", req.path_, e.what());
    if (!w.responded()) {
      w.Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error");
    }
  }
  if (!w.responded()) {
    w.Respond(200, {}, "");
  }
  if (w.streaming_ && !w.complete_) {
    closeAfter_ = true;  // the client must see the body as cut short
  }
  reqCancel();
  if (closeAfter_ || cut_.load() || killed_.load()) {
    return false;
  }
  // Read what the handler left of the body, within a bound.
  size_t drained = 0;
  std::array<uint8_t, 16 * 1024> scratch{};
  while (!parser_->is_done()) {
    auto n = ReadBody(req, scratch);
    if (!n || *n == 0 || (drained += *n) > kMaxDrainBytes) {
      return parser_->is_done();
    }
  }
  return !server_.shuttingDown_.load();
}

Result<size_t> Connection::ReadBody(ServerRequest& req, std::span<uint8_t> buf) {
  if (cut_.load()) {
    return Fail(ErrReadTimeout);
  }
  if (!parser_ || parser_->is_done() || buf.empty()) {
    return size_t{0};
  }
  beast::error_code ec;
  if (req.expectContinue_ && !req.continueSent_) {
    req.continueSent_ = true;
    continueOwed_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) {
      return Fail("write 100 continue: " + ec.message());
    }
  }
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    http::read_some(stream_, buffer_, *parser_, ec);
    size_t n = buf.size() - parser_->get().body().size;
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    if (n > 0) {
      return n;
    }
    if (cut_.load() || (ec && killed_.load())) {
      return Fail(ErrReadTimeout);
    }
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
      return Fail(ErrUnexpectedEOF);
    }
    if (ec) {
      return Fail("read body: " + ec.message());
    }
    if (parser_->is_done()) {
      return size_t{0};
    }
  }
}

void Connection::Respond(ResponseWriter& w, int status, const protocol::Headers& headers,
                         std::string_view body) {
  if (w.responded_) {
    return;
  }
  w.responded_ = true;
  w.status_ = status;
  // A body the client was told to hold back, or one that was cut, is never
  // going to be read: the connection closes after this answer.
  if (!parser_->is_done() && (cut_.load() || continueOwed_ || server_.shuttingDown_.load())) {
    closeAfter_ = true;
  }
  if (server_.shuttingDown_.load()) {
    closeAfter_ = true;
  }
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  for (const auto& f : headers.fields()) {
    res.insert(f.name, f.value);
  }
  res.body() = std::string(body);
  res.prepare_payload();
  res.keep_alive(!closeAfter_);
  beast::error_code ec;
  http::write(stream_, res, ec);
  if (ec) {
    closeAfter_ = true;
  }
}

Status Connection::WriteHeader(ResponseWriter& w, int status, const protocol::Headers& headers) {
  if (w.responded_) {
    return Fail("http: answer already started");
  }
  w.responded_ = true;
  w.streaming_ = true;
  w.status_ = status;
  if (!parser_->is_done() && (cut_.load() || continueOwed_ || server_.shuttingDown_.load())) {
    closeAfter_ = true;
  }
  if (server_.shuttingDown_.load()) {
    closeAfter_ = true;
  }
  http::response<http::empty_body> res{static_cast<http::status>(status), 11};
  bool hasLength = false;
  for (const auto& f : headers.fields()) {
    if (EqualFoldAscii(f.name, "Content-Length")) {
      int64_t n = -1;
      auto [end, err] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
      if (err != std::errc{} || end != f.value.data() + f.value.size() || n < 0 || hasLength) {
        w.failed_ = true;
        closeAfter_ = true;
        return Fail("http: invalid Content-Length " + f.value);
      }
      hasLength = true;
      w.remaining_ = n;
    }
    res.insert(f.name, f.value);
  }
  w.chunked_ = !hasLength;
  if (w.chunked_) {
    res.chunked(true);
  }
  w.complete_ = hasLength && w.remaining_ == 0;
  res.keep_alive(!closeAfter_);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  http::write_header(stream_, sr, ec);
  if (ec) {
    w.failed_ = true;
    closeAfter_ = true;
    return Fail("write header: " + ec.message());
  }
  return Ok();
}

Result<size_t> Connection::Write(ResponseWriter& w, std::span<const uint8_t> data) {
  if (!w.streaming_ || w.failed_ || (w.chunked_ && w.complete_)) {
    return Fail("http: write on an answer that is not open");
  }
  if (data.empty()) {
    return size_t{0};
  }
  if (!w.chunked_ && static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(w.remaining_)) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  beast::error_code ec;
  if (w.chunked_) {
    std::string head = fmt::format("{:x}\r\n", data.size());
    std::array<asio::const_buffer, 3> bufs{
        asio::buffer(head), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    asio::write(stream_, bufs, ec);
  } else {
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
  }
  if (ec) {
    w.failed_ = true;
    return Fail("write body: " + ec.message());
  }
  if (!w.chunked_) {
    w.remaining_ -= static_cast<int64_t>(data.size());
    w.complete_ = w.remaining_ == 0;
  }
  return data.size();
}

Status Connection::Finish(ResponseWriter& w) {
  if (!w.streaming_ || w.failed_) {
    return Fail("http: finish on an answer that is not open");
  }
  if (!w.chunked_) {
    return w.complete_ ? Ok() : Fail("http: body shorter than its Content-Length");
  }
  if (w.complete_) {
    return Ok();
  }
  beast::error_code ec;
  asio::write(stream_, asio::buffer("0\r\n\r\n", 5), ec);
  if (ec) {
    w.failed_ = true;
    return Fail("write body: " + ec.message());
  }
  w.complete_ = true;
  return Ok();
}

// ---------------------------------------------------------------- request

Result<size_t> ServerRequest::ReadBody(std::span<uint8_t> buf) {
  return conn_->ReadBody(*this, buf);
}
void ServerRequest::CutReads() { conn_->CutReads(); }
bool ServerRequest::bodyDone() const { return conn_->bodyDone(); }

void ResponseWriter::Respond(int status, const protocol::Headers& headers, std::string_view body) {
  conn_->Respond(*this, status, headers, body);
}
Status ResponseWriter::WriteHeader(int status, const protocol::Headers& headers) {
  return conn_->WriteHeader(*this, status, headers);
}
Result<size_t> ResponseWriter::Write(std::span<const uint8_t> data) {
  return conn_->Write(*this, data);
}
Status ResponseWriter::Finish() { return conn_->Finish(*this); }

// ---------------------------------------------------------------- server

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options, Handler handler) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<Impl>();
  s->options_ = std::move(options);
  s->handler_ = std::move(handler);
  s->clock_ = s->options_.clock != nullptr ? s->options_.clock : &SystemClock();
  auto [base, cancelAll] = WithCancel(Context::Background());
  s->impl_->base = base;
  s->impl_->cancelAll = cancelAll;

  SSL_CTX* sslctx = s->impl_->tls.native_handle();
  SSL_CTX_set_min_proto_version(sslctx, TLS1_2_VERSION);
  SSL_CTX_set_options(sslctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(sslctx, AlpnSelect, nullptr);
  beast::error_code ec;
  const auto& o = s->options_;
  s->impl_->tls.use_certificate_chain(asio::buffer(o.certPEM.data(), o.certPEM.size()), ec);
  if (!ec) {
    s->impl_->tls.use_private_key(asio::buffer(o.keyPEM.data(), o.keyPEM.size()), ssl::context::pem,
                                  ec);
  }
  if (ec) {
    return Fail("load TLS identity: " + ec.message());
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(ErrnoText(errno));
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    return Fail("invalid listen address " + o.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("listen tcp " + o.host + ":" + std::to_string(o.port) + ": " + ErrnoText(err));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  s->port_ = ntohs(sa.sin_port);
  s->listenFd_ = fd;
  s->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

HttpServer::~HttpServer() {
  if (impl_) {
    // No grace left at destruction: close at once.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    (void)Close(ctx);
  }
}

void HttpServer::tune(int fd) const {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (options_.socketBufferBytes > 0) {
    int size = options_.socketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (options_.keepAlivePeriod > Duration{0}) {
    int secs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(options_.keepAlivePeriod).count());
    secs = std::max(secs, 1);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

void HttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    tune(fd);
    reapFinished();
    auto c = std::make_shared<Connection>(*this, fd, PeerAddress(peer));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shuttingDown_.load()) {
        c->Kill();
      }
      conns_.push_back(c);
    }
    c->Run();
  }
}

void HttpServer::connectionEnded(Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == c) {
      finished_.push_back(*it);
      conns_.erase(it);
      break;
    }
  }
  changed_.Notify();
}

void HttpServer::reapFinished() {
  std::list<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(finished_);
  }
  for (auto& c : done) {
    c->Join();
  }
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

Status HttpServer::Close(const Context& ctx) {
  std::call_once(closeOnce_, [&] {
    shuttingDown_.store(true);
    SignalFd(wakeFd_);
    if (acceptor_.joinable()) {
      acceptor_.join();
    }
    ::close(listenFd_);
    // Close whatever is not running a handler; wait for the rest.
    for (;;) {
      uint64_t seen = changed_.Generation();
      bool active = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : conns_) {
          if (c->state() == ConnState::kActive) {
            active = true;
          } else {
            c->Kill();
          }
        }
      }
      if (!active) {
        break;
      }
      auto watch = changed_.NewerThan(seen);
      if (WaitAny({&ctx.Done(), &watch}) == 0u) {
        closeResult_ = Fail(ctx.Err().value_or(ErrContextCanceled));
        break;
      }
    }
    // Forced close: break every connection and end every request context.
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : conns_) {
        c->Kill();
      }
    }
    impl_->cancelAll();
    for (;;) {
      std::shared_ptr<Connection> c;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!conns_.empty()) {
          c = conns_.front();
        }
      }
      if (!c) {
        break;
      }
      c->Join();  // it moves itself to finished_ on its way out
    }
    reapFinished();
    ::close(wakeFd_);
  });
  return closeResult_;
}

}  // namespace murvane::net
