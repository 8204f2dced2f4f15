#include <utility>

#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/text.h"
#include "net/request_reader.h"
#include "net/websocket.h"

namespace murvane::net {

const Error ErrReadTimeout = Error::Sentinel("i/o timeout");

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// What is read from a body that the handler left unread, so that the
// connection can serve the next request; a longer rest closes it.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long a connection that is closed under a still-sending client reads
// and drops what comes, so that its answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Idle pool threads leave after this long.
constexpr auto kPoolIdleExit = std::chrono::seconds(30);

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

std::string HostPort(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  return addr.is_v6() ? "[" + host + "]:" + std::to_string(ep.port())
                      : host + ":" + std::to_string(ep.port());
}

bool IsLoopbackHost(const std::string& host) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

const char* ReasonFor(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 431:
      return "431 Request Header Fields Too Large";
    case 503:
      return "503 Service Unavailable";
    default:
      return "error";
  }
}

// ---------------------------------------------------------------- pool

// The handler threads: started on demand up to a cap, leaving after a while
// without work. A request waits in the queue only when every thread is busy.
class HandlerPool {
 public:
  HandlerPool(size_t maxThreads, std::function<bool()> startHook)
      : max_(std::max<size_t>(maxThreads, 1)), startHook_(std::move(startHook)) {}
  ~HandlerPool() { Shutdown(); }

  // False when a thread was needed and could not be started; the job was
  // not taken.
  bool Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return false;
    }
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(job));
      work_.notify_one();
      return true;
    }
    if (threads_ >= max_) {
      queue_.push_back(std::move(job));
      return true;
    }
    if (startHook_ && !startHook_()) {
      return false;
    }
    try {
      ++threads_;
      std::thread([this] { Worker(); }).detach();
    } catch (const std::exception& e) {
      --threads_;
      Logf("http server: cannot start a handler thread: {}", e.what());
      return false;
    }
    queue_.push_back(std::move(job));
    return true;
  }

  // Runs what is queued, then joins every thread.
  void Shutdown() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    exited_.wait(lock, [&] { return threads_ == 0; });
  }

  size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Worker() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) {
          break;
        }
        ++idle_;
        bool got =
            work_.wait_for(lock, kPoolIdleExit, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!got) {
          break;
        }
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    // Detached: OpenSSL's state of this thread (its handlers ran TLS) goes
    // while Shutdown still waits for it.
    lock.unlock();
    ReleaseThreadCryptoState();
    lock.lock();
    --threads_;
    exited_.notify_all();
  }

  const size_t max_;
  std::function<bool()> startHook_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// ---------------------------------------------------------------- server state

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  HttpServerOptions options;
  Handler handler;
  Clock* clock = nullptr;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ssl::context tls{ssl::context::tls_server};
  bool useTls = true;
  tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::thread ioThread;
  std::unique_ptr<HandlerPool> pool;
  internal::RequestLimits limits;
  std::unique_ptr<internal::MemoryBudget> headerBudget;
  Context base = Context::Background();
  CancelFunc cancelAll;
  std::atomic<bool> shuttingDown{false};
  int port = 0;

  std::once_flag closeOnce;
  Status closeResult = Ok();

  mutable std::mutex mu;  // conns, perPeer
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  std::unordered_map<std::string, size_t> perPeer;
  ChangeSignal changed;  // a connection changed state or ended

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket sock);
  void Tune(tcp::socket& sock) const;
  void Ended(Connection* c);
};

enum class ConnState {
  kHandshake,
  kWaiting,
  kHeader,
  kQueued,
  kActive,
  kDraining,
  kWebSocket,
  kEnded
};

// The byte stream of one connection: TLS over TCP, or plain TCP.
struct Transport {
  std::optional<ssl::stream<tcp::socket>> tls;
  std::optional<tcp::socket> plain;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  template <class F>
  decltype(auto) Visit(F&& f) {
    if (tls) {
      return f(*tls);
    }
    return f(*plain);
  }
};

// A WebSocket session's common part; the stream type is a template below.
class WsSessionBase : public WebSocketSession {
 public:
  virtual void Attach(Transport&& transport, http::request<http::empty_body> req) = 0;
  virtual void Abort() = 0;  // the connection ended before the session ran
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> server, tcp::socket sock, std::string remote,
             std::string peer)
      : server_(std::move(server)),
        remote_(std::move(remote)),
        peer_(std::move(peer)),
        reader_(server_->limits, server_->headerBudget.get()),
        watch_(server_->io) {
    fd_ = sock.native_handle();
    if (server_->useTls) {
      transport_.tls.emplace(std::move(sock), server_->tls);
    } else {
      transport_.plain.emplace(std::move(sock));
    }
    auto [ctx, cancel] = WithCancel(server_->base);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  const std::string& peer() const { return peer_; }
  ConnState state() const { return state_.load(); }
  bool killed() const { return killed_.load(); }

  // io thread: begins with the TLS handshake (or the first request).
  void Start();

  // Breaks the connection: every read and write fails from now on. Any
  // thread; never touches a descriptor that was closed (its number may
  // have been reused).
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
  // Runs close (which closes the socket) with the descriptor marked closed.
  void CloseGuarded(const std::function<void()>& close) {
    std::lock_guard<std::mutex> lock(fdMu_);
    if (!closed_) {
      closed_ = true;
      close();
    }
  }

  // Handler side (a pool thread, while the handler runs).
  Result<size_t> ReadBody(ServerRequest& req, std::span<uint8_t> buf);
  void Respond(ResponseWriter& w, int status, const protocol::Headers& headers,
               std::string_view body);
  Status WriteHeader(ResponseWriter& w, int status, const protocol::Headers& headers);
  Result<size_t> Write(ResponseWriter& w, std::span<const uint8_t> data);
  Status Finish(ResponseWriter& w);
  Result<std::shared_ptr<WebSocketSession>> AcceptWebSocket(ResponseWriter& w,
                                                            const WebSocketOptions& options,
                                                            WebSocketCallbacks callbacks,
                                                            const protocol::Headers& headers);
  bool bodyDone() const { return reader_.BodyDone(); }

  // The WebSocket session ended (io thread).
  void SessionEnded() { End(); }

  Clock& clock() { return *server_->clock; }
  asio::io_context& io() { return server_->io; }

 private:
  void SetState(ConnState s) {
    state_.store(s);
    server_->changed.Notify();
  }
  // Kills the connection when d passes on the server's clock, unless stopped.
  std::shared_ptr<Timer> Arm(Duration d) {
    std::weak_ptr<Connection> weak = weak_from_this();
    return server_->clock->AfterFunc(d, [weak] {
      if (auto c = weak.lock()) {
        c->Kill();
      }
    });
  }
  void StopTimer() {
    if (timer_) {
      timer_->Stop();
      timer_.reset();
    }
  }

  void WaitForRequest();
  void ReadHeader();
  void OnHeader();
  void RunHandler();
  void AfterHandler();
  void Drain();
  void Refuse(int status);
  void Linger();
  void LingerRead();
  void End();
  // Blocking I/O on the handler thread, cut when one call takes longer than
  // limit (0: never).
  template <class F>
  auto Watched(Duration limit, F&& io);

  std::shared_ptr<HttpServer::Impl> server_;
  std::string remote_;
  std::string peer_;
  Transport transport_;
  int fd_ = -1;
  internal::RequestReader reader_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::atomic<ConnState> state_{ConnState::kHandshake};
  std::atomic<bool> killed_{false};
  std::atomic<bool> cut_{false};
  std::mutex fdMu_;
  bool closed_ = false;
  std::shared_ptr<Timer> timer_;  // the io side's one deadline
  // The handler side's stall watch (real time): armed only while a body
  // read or an answer write blocks.
  asio::steady_timer watch_;
  bool ended_ = false;

  // The request being served.
  std::unique_ptr<ServerRequest> req_;
  CancelFunc reqCancel_;
  bool closeAfter_ = false;
  // The client holds its body back until it sees "100 Continue". An answer
  // given before that closes the connection: inviting the body after a
  // final answer would read as the answer to the client's next request.
  bool continueOwed_ = false;
  bool streamedIncomplete_ = false;
  std::shared_ptr<WsSessionBase> ws_;
  size_t drained_ = 0;
  // Where a drained body goes; made only for a drain.
  std::unique_ptr<std::array<uint8_t, 16 * 1024>> scratch_;
};

// ---------------------------------------------------------------- websocket

namespace {

template <class Next>
class WsSession final : public WsSessionBase, public std::enable_shared_from_this<WsSession<Next>> {
 public:
  WsSession(std::shared_ptr<Connection> conn, WebSocketOptions options,
            WebSocketCallbacks callbacks, protocol::Headers headers, std::string remote)
      : conn_(std::move(conn)),
        io_(conn_->io()),
        options_(options),
        callbacks_(std::move(callbacks)),
        headers_(std::move(headers)),
        remote_(std::move(remote)) {}

  void SendText(std::string text) override {
    auto self = this->shared_from_this();
    asio::post(io_, [self, text = std::move(text)]() mutable { self->Queue(std::move(text)); });
  }
  void Close(uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    asio::post(io_, [self, code, reason = std::move(reason)]() mutable {
      self->BeginClose(code, std::move(reason));
    });
  }
  void Cut() override { conn_->Kill(); }
  bool open() const override { return open_.load(); }
  const std::string& remoteAddr() const override { return remote_; }

  void Attach(Transport&& transport, http::request<http::empty_body> req) override {
    if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
      ws_.emplace(std::move(*transport.tls));
    } else {
      ws_.emplace(std::move(*transport.plain));
    }
    req_ = std::move(req);
    ws_->read_message_max(options_.maxMessageBytes);
    ws_->auto_fragment(false);
    auto weak = this->weak_from_this();
    ws_->control_callback([weak](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) {
        self->heard_ = true;
      }
    });
    auto headers = headers_;
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
      for (const auto& f : headers.fields()) {
        res.insert(f.name, f.value);
      }
    }));
    ArmDeadline(options_.handshakeTimeout);
    auto self = this->shared_from_this();
    ws_->async_accept(req_, [self](const error_code& ec) { self->OnAccepted(ec); });
  }

  void Abort() override {
    closing_ = true;
    Finish(kWsAbnormal);
  }

 private:
  void OnAccepted(const error_code& ec) {
    StopDeadline();
    if (ec) {
      Finish(kWsAbnormal);
      return;
    }
    open_.store(true);
    if (callbacks_.onOpen) {
      callbacks_.onOpen(this->shared_from_this());
    }
    ScheduleTick();
    Read();
    Flush();
  }

  void Read() {
    auto self = this->shared_from_this();
    ws_->async_read(in_, [self](const error_code& ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(const error_code& ec) {
    if (ec) {
      uint16_t code = kWsAbnormal;
      if (ec == websocket::error::closed) {
        code = static_cast<uint16_t>(ws_->reason().code);
      } else if (ec == websocket::error::message_too_big ||
                 ec == websocket::error::buffer_overflow) {
        code = kWsTooBig;
      }
      Finish(code);
      return;
    }
    heard_ = true;
    if (!ws_->got_text()) {
      in_.consume(in_.size());
      BeginClose(kWsUnsupported, "text messages only");
      return;
    }
    std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    if (callbacks_.onText && !closing_) {
      callbacks_.onText(this->shared_from_this(), text);
    }
    if (!finished_) {
      Read();
    }
  }

  void Queue(std::string text) {
    if (closing_ || finished_) {
      return;
    }
    if (queuedBytes_ + text.size() > options_.maxQueuedBytes) {
      Logf("websocket {}: send queue full, closing", remote_);
      BeginClose(kWsPolicy, "send queue full");
      return;
    }
    queuedBytes_ += text.size();
    out_.push_back(std::move(text));
    Flush();
  }

  void Flush() {
    if (!open_.load() || writing_ || finished_) {
      return;
    }
    if (out_.empty()) {
      // A close may not overlap a ping.
      if (closing_ && !closeSent_ && !pinging_) {
        SendClose();
      }
      return;
    }
    writing_ = true;
    ws_->text(true);
    auto self = this->shared_from_this();
    ws_->async_write(asio::buffer(out_.front()), [self](const error_code& ec, size_t) {
      self->writing_ = false;
      if (!self->out_.empty()) {
        self->queuedBytes_ -= self->out_.front().size();
        self->out_.pop_front();
      }
      if (ec) {
        self->Finish(kWsAbnormal);
        return;
      }
      self->Flush();
    });
  }

  void BeginClose(uint16_t code, std::string reason) {
    if (closing_ || finished_) {
      return;
    }
    closing_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    if (!open_.load()) {
      conn_->Kill();
      return;
    }
    // A peer that never answers the close frame is cut after the handshake
    // timeout.
    ArmDeadline(options_.handshakeTimeout);
    Flush();
  }

  void SendClose() {
    closeSent_ = true;
    writing_ = true;
    auto self = this->shared_from_this();
    ws_->async_close(
        websocket::close_reason(static_cast<websocket::close_code>(closeCode_), closeReason_),
        [self](const error_code&) {
          // The close handshake is over (or failed): nothing more will be
          // read or written.
          self->writing_ = false;
          self->Finish(self->closeCode_);
        });
  }

  // The ping and silence watch, on the server's clock.
  void ScheduleTick() {
    Duration tick = std::min(options_.pingInterval, options_.silenceTimeout);
    if (tick <= Duration{0}) {
      return;
    }
    auto weak = this->weak_from_this();
    tickTimer_ = conn_->clock().AfterFunc(tick, [weak] {
      if (auto self = weak.lock()) {
        asio::post(self->io_, [self] { self->Tick(); });
      }
    });
  }

  void Tick() {
    if (finished_) {
      return;
    }
    MonoTime now = conn_->clock().Monotonic();
    if (heard_) {
      heard_ = false;
      lastHeard_ = now;
    } else if (now - lastHeard_ >= options_.silenceTimeout) {
      Logf("websocket {}: silent for {}s, closing", remote_,
           std::chrono::duration_cast<std::chrono::seconds>(options_.silenceTimeout).count());
      conn_->Kill();
      return;
    }
    if (!closing_ && now - lastPing_ >= options_.pingInterval && !pinging_) {
      lastPing_ = now;
      pinging_ = true;
      auto self = this->shared_from_this();
      ws_->async_ping({}, [self](const error_code& ec) {
        self->pinging_ = false;
        if (ec) {
          self->conn_->Kill();
          return;
        }
        self->Flush();
      });
    }
    ScheduleTick();
  }

  void ArmDeadline(Duration d) {
    StopDeadline();
    std::weak_ptr<Connection> weak = conn_;
    deadline_ = conn_->clock().AfterFunc(d, [weak] {
      if (auto c = weak.lock()) {
        c->Kill();
      }
    });
  }
  void StopDeadline() {
    if (deadline_) {
      deadline_->Stop();
      deadline_.reset();
    }
  }

  void Finish(uint16_t code) {
    if (finished_) {
      return;
    }
    finished_ = true;
    open_.store(false);
    StopDeadline();
    if (tickTimer_) {
      tickTimer_->Stop();
      tickTimer_.reset();
    }
    if (ws_) {
      conn_->CloseGuarded([this] {
        error_code ignored;
        beast::get_lowest_layer(*ws_).close(ignored);
      });
    }
    // A message whose write is still on its way stays until that write
    // completes: its bytes are the write's buffer.
    if (writing_ && !out_.empty()) {
      out_.erase(std::next(out_.begin()), out_.end());
      queuedBytes_ = out_.front().size();
    } else {
      out_.clear();
      queuedBytes_ = 0;
    }
    auto onClosed = std::move(callbacks_.onClosed);
    callbacks_ = {};
    if (onClosed) {
      onClosed(code);
    }
    auto conn = conn_;
    conn->SessionEnded();
  }

  std::shared_ptr<Connection> conn_;
  asio::io_context& io_;
  WebSocketOptions options_;
  WebSocketCallbacks callbacks_;
  protocol::Headers headers_;
  std::string remote_;
  std::optional<websocket::stream<Next>> ws_;
  http::request<http::empty_body> req_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  size_t queuedBytes_ = 0;
  std::atomic<bool> open_{false};
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
  bool pinging_ = false;
  bool heard_ = false;
  uint16_t closeCode_ = kWsNormal;
  std::string closeReason_;
  MonoTime lastHeard_{};
  MonoTime lastPing_{};
  std::shared_ptr<Timer> tickTimer_;
  std::shared_ptr<Timer> deadline_;

 public:
  void StartClock() {
    lastHeard_ = conn_->clock().Monotonic();
    lastPing_ = lastHeard_;
  }
};

}  // namespace

// ---------------------------------------------------------------- connection (io side)

void Connection::Start() {
  // The handshake and the first request's header share one deadline.
  timer_ = Arm(server_->options.readHeaderTimeout);
  if (!transport_.tls) {
    SetState(ConnState::kHeader);
    ReadHeader();
    return;
  }
  SSL_set_mode(transport_.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  auto self = shared_from_this();
  transport_.tls->async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
    if (ec || self->killed_.load()) {
      self->End();
      return;
    }
    self->SetState(ConnState::kHeader);
    self->ReadHeader();
  });
}

// After a request: the next one may already be here; otherwise the
// connection waits for its first byte under the idle timeout.
void Connection::WaitForRequest() {
  StopTimer();
  if (server_->shuttingDown.load() || killed_.load()) {
    End();
    return;
  }
  if (reader_.Pending() > 0) {
    timer_ = Arm(server_->options.readHeaderTimeout);
    SetState(ConnState::kHeader);
    ReadHeader();
    return;
  }
  timer_ = Arm(server_->options.idleTimeout);
  SetState(ConnState::kWaiting);
  // An idle connection keeps no buffer; the next request gets a fresh one.
  reader_.Shrink();
  scratch_.reset();
  ReadHeader();
}

void Connection::ReadHeader() {
  switch (reader_.ParseHeader()) {
    case internal::RequestReader::Step::kDone:
      OnHeader();
      return;
    case internal::RequestReader::Step::kError:
      Refuse(reader_.errorStatus());
      return;
    case internal::RequestReader::Step::kNeedMore:
      break;
  }
  auto space = reader_.InputSpace();
  if (space.empty()) {
    Refuse(reader_.errorStatus() != 0 ? reader_.errorStatus() : 431);
    return;
  }
  auto self = shared_from_this();
  transport_.Visit([&](auto& stream) {
    stream.async_read_some(asio::buffer(space.data(), space.size()),
                           [self](const error_code& ec, size_t n) {
                             if (ec || n == 0 || self->killed_.load()) {
                               // A request cut off in its header gets no answer: the peer is
                               // gone or the deadline passed.
                               self->End();
                               return;
                             }
                             self->reader_.Commit(n);
                             if (self->state_.load() == ConnState::kWaiting) {
                               // The first byte of a kept-alive request: the header deadline
                               // replaces the idle one.
                               self->StopTimer();
                               self->timer_ = self->Arm(self->server_->options.readHeaderTimeout);
                               self->SetState(ConnState::kHeader);
                             }
                             self->ReadHeader();
                           });
  });
}

void Connection::OnHeader() {
  StopTimer();
  reader_.Shrink();
  const auto& head = reader_.head();
  auto req = std::unique_ptr<ServerRequest>(new ServerRequest());
  req->conn_ = this;
  req->method_ = head.method;
  req->target_ = head.target;
  req->path_ = req->target_.substr(0, req->target_.find('?'));
  req->headers_ = head.headers;
  if (!head.chunked) {
    req->contentLength_ = static_cast<int64_t>(
        std::min<uint64_t>(head.contentLength.value_or(0),
                           static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  req->remoteAddr_ = remote_;
  req->arrival_ = server_->clock->Monotonic();
  req->expectContinue_ = EqualFoldAscii(TrimSpace(req->headers_.Value("Expect")), "100-continue");
  req->readStall_ = server_->options.stallTimeout;
  continueOwed_ = req->expectContinue_ && !reader_.BodyDone();
  auto [reqCtx, reqCancel] = WithCancel(ctx_);
  req->ctx_ = reqCtx;
  reqCancel_ = reqCancel;
  closeAfter_ = !head.keepAlive;
  streamedIncomplete_ = false;
  req_ = std::move(req);

  SetState(ConnState::kQueued);
  auto self = shared_from_this();
  if (!server_->pool->Submit([self] { self->RunHandler(); })) {
    reqCancel_();
    req_.reset();
    Refuse(503);
  }
}

void Connection::RunHandler() {
  auto self = shared_from_this();
  if (killed_.load()) {
    // Closed while it waited for a thread (the server is shutting down).
    reqCancel_();
    asio::post(server_->io, [self] { self->End(); });
    return;
  }
  SetState(ConnState::kActive);
  ResponseWriter w;
  w.conn_ = this;
  try {
    server_->handler(*req_, w);
  } catch (const std::exception& e) {
    Logf("http handler {}: {}", req_->path_, e.what());
    if (!w.responded()) {
      w.Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error");
    }
  } catch (...) {
    Logf("http handler {}: unknown exception", req_->path_);
    if (!w.responded()) {
      w.Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error");
    }
  }
  if (!ws_ && !w.responded()) {
    w.Respond(200, {}, "");
  }
  if (w.streaming_ && !w.complete_) {
    closeAfter_ = true;  // the client must see the body as cut short
  }
  reqCancel_();
  asio::post(server_->io, [self] { self->AfterHandler(); });
}

void Connection::AfterHandler() {
  req_.reset();
  if (ws_) {
    if (killed_.load() || server_->shuttingDown.load()) {
      ws_->Abort();
      return;
    }
    const auto& head = reader_.head();
    http::request<http::empty_body> upgrade;
    upgrade.method_string(head.method);
    upgrade.target(head.target);
    upgrade.version(head.version);
    for (const auto& f : head.headers.fields()) {
      upgrade.insert(f.name, f.value);
    }
    SetState(ConnState::kWebSocket);
    ws_->Attach(std::move(transport_), std::move(upgrade));
    return;
  }
  if (killed_.load() || server_->shuttingDown.load()) {
    End();
    return;
  }
  if (closeAfter_ || cut_.load()) {
    if (reader_.BodyDone()) {
      End();
    } else {
      Linger();
    }
    return;
  }
  if (reader_.BodyDone()) {
    reader_.NextRequest();
    WaitForRequest();
    return;
  }
  // Read what the handler left of the body, within a bound of bytes and of
  // time, so the connection can serve the next request.
  SetState(ConnState::kDraining);
  drained_ = 0;
  if (!scratch_) {
    scratch_ = std::make_unique<std::array<uint8_t, 16 * 1024>>();
  }
  timer_ = Arm(server_->options.idleTimeout);
  Drain();
}

void Connection::Drain() {
  for (;;) {
    auto step = reader_.ReadBody(*scratch_);
    if (!step) {
      End();
      return;
    }
    drained_ += step->n;
    if (drained_ > kMaxDrainBytes) {
      Linger();
      return;
    }
    if (reader_.BodyDone()) {
      reader_.NextRequest();
      WaitForRequest();
      return;
    }
    if (step->needInput) {
      break;
    }
  }
  auto self = shared_from_this();
  auto onRead = [self](bool direct) {
    return [self, direct](const error_code& ec, size_t n) {
      if (ec || n == 0 || self->killed_.load()) {
        self->End();
        return;
      }
      if (direct) {
        self->drained_ += n;
        self->reader_.ConsumedDirect(n);
        if (self->drained_ > kMaxDrainBytes) {
          self->Linger();
          return;
        }
      } else {
        self->reader_.Commit(n);
      }
      self->Drain();
    };
  };
  if (auto direct = reader_.DirectReadable()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(*direct, scratch_->size()));
    transport_.Visit([&](auto& stream) {
      stream.async_read_some(asio::buffer(scratch_->data(), want), onRead(true));
    });
    return;
  }
  auto space = reader_.InputSpace();
  if (space.empty()) {
    End();
    return;
  }
  transport_.Visit([&](auto& stream) {
    stream.async_read_some(asio::buffer(space.data(), space.size()), onRead(false));
  });
}

// Answers a request the server cannot take (400, 431, 503) and closes.
void Connection::Refuse(int status) {
  StopTimer();
  if (killed_.load()) {
    End();
    return;
  }
  auto res =
      std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set(http::field::connection, "close");
  res->body() = ReasonFor(status);
  res->prepare_payload();
  // A peer that does not read the answer is cut after the idle timeout.
  timer_ = Arm(server_->options.idleTimeout);
  auto self = shared_from_this();
  transport_.Visit([&](auto& stream) {
    http::async_write(stream, *res, [self, res](const error_code& ec, size_t) {
      if (ec) {
        self->End();
      } else {
        self->Linger();
      }
    });
  });
}

// Closes a connection whose client may still be sending: closing at once
// would answer those bytes with a reset, which can destroy the answer
// before the client has read it. The server's side of the stream ends
// first; what still comes is read and dropped for a moment, then the
// connection closes. No thread waits for it.
void Connection::Linger() {
  StopTimer();
  if (killed_.load()) {
    End();
    return;
  }
  SetState(ConnState::kDraining);
  {
    std::lock_guard<std::mutex> lock(fdMu_);
    if (!closed_) {
      ::shutdown(fd_, SHUT_WR);
    }
  }
  if (!scratch_) {
    scratch_ = std::make_unique<std::array<uint8_t, 16 * 1024>>();
  }
  watch_.expires_after(kLingerTime);
  std::weak_ptr<Connection> weak = weak_from_this();
  watch_.async_wait([weak](const error_code& ec) {
    if (!ec) {
      if (auto c = weak.lock()) {
        c->Kill();
      }
    }
  });
  LingerRead();
}

void Connection::LingerRead() {
  auto self = shared_from_this();
  // Below TLS: after our last answer nothing more is decrypted.
  transport_.socket().async_read_some(asio::buffer(scratch_->data(), scratch_->size()),
                                      [self](const error_code& ec, size_t) {
                                        if (ec || self->killed_.load()) {
                                          self->watch_.cancel();
                                          self->End();
                                          return;
                                        }
                                        self->LingerRead();
                                      });
}

void Connection::End() {
  if (ended_) {
    return;
  }
  ended_ = true;
  StopTimer();
  if (ws_) {
    ws_->Abort();
    ws_.reset();
  }
  cancel_();
  CloseGuarded([this] {
    if (transport_.tls) {
      // Tell the peer we are done; never wait for its answer.
      SSL_shutdown(transport_.tls->native_handle());
    }
    if (transport_.tls || transport_.plain) {
      error_code ignored;
      transport_.socket().close(ignored);
    }
  });
  SetState(ConnState::kEnded);
  server_->Ended(this);
}

// ---------------------------------------------------------------- connection (handler side)

template <class F>
auto Connection::Watched(Duration limit, F&& io) {
  if (limit <= Duration{0}) {
    return io();
  }
  watch_.expires_after(limit);
  std::weak_ptr<Connection> weak = weak_from_this();
  watch_.async_wait([weak](const error_code& ec) {
    if (!ec) {
      if (auto c = weak.lock()) {
        c->Kill();
      }
    }
  });
  auto result = io();
  watch_.cancel();
  return result;
}

Result<size_t> Connection::ReadBody(ServerRequest& req, std::span<uint8_t> buf) {
  if (cut_.load()) {
    return Fail(ErrReadTimeout);
  }
  if (reader_.BodyDone() || buf.empty()) {
    return size_t{0};
  }
  error_code ec;
  if (req.expectContinue_ && !req.continueSent_) {
    req.continueSent_ = true;
    continueOwed_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Watched(server_->options.stallTimeout, [&] {
      return transport_.Visit([&](auto& stream) {
        return asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
      });
    });
    if (ec) {
      closeAfter_ = true;
      return Fail("write 100 continue: " + ec.message());
    }
  }
  for (;;) {
    auto step = reader_.ReadBody(buf);
    if (!step) {
      closeAfter_ = true;
      return Fail(step.error());
    }
    if (step->n > 0) {
      return step->n;
    }
    if (reader_.BodyDone()) {
      return size_t{0};
    }
    size_t n = 0;
    bool direct = false;
    if (auto owed = reader_.DirectReadable()) {
      // A body of known length goes straight into the caller's buffer.
      direct = true;
      size_t want = static_cast<size_t>(std::min<uint64_t>(*owed, buf.size()));
      n = Watched(req.readStall_, [&] {
        return transport_.Visit(
            [&](auto& stream) { return stream.read_some(asio::buffer(buf.data(), want), ec); });
      });
    } else {
      auto space = reader_.InputSpace();
      if (space.empty()) {
        closeAfter_ = true;
        return Fail("http: chunk header or trailer too large");
      }
      n = Watched(req.readStall_, [&] {
        return transport_.Visit([&](auto& stream) {
          return stream.read_some(asio::buffer(space.data(), space.size()), ec);
        });
      });
    }
    if (n > 0) {
      if (direct) {
        reader_.ConsumedDirect(n);
        return n;
      }
      reader_.Commit(n);
      continue;
    }
    closeAfter_ = true;
    if (cut_.load() || killed_.load()) {
      return Fail(ErrReadTimeout);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || !ec) {
      return Fail(ErrUnexpectedEOF);
    }
    return Fail("read body: " + ec.message());
  }
}

void Connection::Respond(ResponseWriter& w, int status, const protocol::Headers& headers,
                         std::string_view body) {
  if (w.responded_) {
    return;
  }
  w.responded_ = true;
  w.status_ = status;
  // A body the client was told to hold back is never going to be read, and
  // a request whose reads were cut ends its connection even when its body
  // is all in: either way the connection closes after this answer, and the
  // answer says so, or a pooled client would send its next request into a
  // closed connection.
  if (cut_.load() || (!reader_.BodyDone() && continueOwed_)) {
    closeAfter_ = true;
  }
  if (server_->shuttingDown.load()) {
    closeAfter_ = true;
  }
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  for (const auto& f : headers.fields()) {
    res.insert(f.name, f.value);
  }
  res.body() = std::string(body);
  res.prepare_payload();
  res.keep_alive(!closeAfter_);
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit([&](auto& stream) { return http::write(stream, res, ec); });
  });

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
  if (cut_.load() || (!reader_.BodyDone() && continueOwed_)) {
    closeAfter_ = true;
  }
  if (server_->shuttingDown.load()) {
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
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit([&](auto& stream) { return http::write_header(stream, sr, ec); });
  });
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
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit([&](auto& stream) {
      if (w.chunked_) {
        std::string head = fmt::format("{:x}\r\n", data.size());
        std::array<asio::const_buffer, 3> bufs{
            asio::buffer(head), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
        return asio::write(stream, bufs, ec);
      }
      return asio::write(stream, asio::buffer(data.data(), data.size()), ec);
    });
  });
  if (ec) {
    w.failed_ = true;
    closeAfter_ = true;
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
  error_code ec;
  Watched(server_->options.stallTimeout, [&] {
    return transport_.Visit(
        [&](auto& stream) { return asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec); });
  });
  if (ec) {
    w.failed_ = true;
    closeAfter_ = true;
    return Fail("write body: " + ec.message());
  }
  w.complete_ = true;
  return Ok();
}

Result<std::shared_ptr<WebSocketSession>> Connection::AcceptWebSocket(
    ResponseWriter& w, const WebSocketOptions& options, WebSocketCallbacks callbacks,
    const protocol::Headers& headers) {
  if (w.responded_ || ws_) {
    return Fail("websocket: the answer was already started");
  }
  const auto& h = reader_.head().headers;
  bool upgrade = reader_.head().method == "GET" && reader_.head().version == 11 &&
                 EqualFoldAscii(TrimSpace(h.Value("Upgrade")), "websocket") &&
                 h.Has("Sec-WebSocket-Key") && reader_.BodyDone();
  if (upgrade) {
    bool connectionUpgrade = false;
    for (const auto& v : h.Values("Connection")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        if (EqualFoldAscii(TrimSpace(rest.substr(0, comma)), "upgrade")) {
          connectionUpgrade = true;
        }
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
    upgrade = connectionUpgrade;
  }
  if (!upgrade) {
    return Fail("websocket: not a websocket upgrade request");
  }
  w.responded_ = true;
  w.status_ = 101;
  std::shared_ptr<WsSessionBase> session;
  if (transport_.tls) {
    auto s = std::make_shared<WsSession<ssl::stream<tcp::socket>>>(
        shared_from_this(), options, std::move(callbacks), headers, remote_);
    s->StartClock();
    session = s;
  } else {
    auto s = std::make_shared<WsSession<tcp::socket>>(shared_from_this(), options,
                                                      std::move(callbacks), headers, remote_);
    s->StartClock();
    session = s;
  }
  ws_ = session;
  return std::static_pointer_cast<WebSocketSession>(session);
}

// ---------------------------------------------------------------- request, writer

Result<size_t> ServerRequest::ReadBody(std::span<uint8_t> buf) {
  return conn_->ReadBody(*this, buf);
}
void ServerRequest::CutReads() { conn_->CutReads(); }
bool ServerRequest::bodyDone() const { return conn_->bodyDone(); }
void ServerRequest::SetReadStallLimit(Duration limit) { readStall_ = limit; }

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
Result<std::shared_ptr<WebSocketSession>> ResponseWriter::AcceptWebSocket(
    const WebSocketOptions& options, WebSocketCallbacks callbacks,
    const protocol::Headers& headers) {
  return conn_->AcceptWebSocket(*this, options, std::move(callbacks), headers);
}

// ---------------------------------------------------------------- server

void HttpServer::Impl::Tune(tcp::socket& sock) const {
  int fd = sock.native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (options.socketBufferBytes > 0) {
    int size = options.socketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (options.keepAlivePeriod > Duration{0}) {
    int secs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(options.keepAlivePeriod).count());
    secs = std::max(secs, 1);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

void HttpServer::Impl::Accept() {
  auto self = shared_from_this();
  acceptor.async_accept(
      io, [self](const error_code& ec, tcp::socket sock) { self->OnAccept(ec, std::move(sock)); });
}

void HttpServer::Impl::OnAccept(const error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || shuttingDown.load()) {
    return;
  }
  if (ec) {
    if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
        ec.value() == ENOMEM) {
      // Out of descriptors or memory: the pending connection stays in the
      // backlog, so accepting again at once would only spin.
      auto self = shared_from_this();
      backoff.expires_after(kAcceptBackoff);
      backoff.async_wait([self](const error_code& wec) {
        if (!wec && !self->shuttingDown.load()) {
          self->Accept();
        }
      });
      return;
    }
    Accept();
    return;
  }
  error_code epErr;
  auto remote = sock.remote_endpoint(epErr);
  if (epErr) {
    Accept();
    return;
  }
  std::string hostPort = HostPort(remote);
  std::string peer = hostPort.substr(0, hostPort.rfind(':'));
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu);
    size_t& fromPeer = perPeer[peer];
    if (conns.size() >= options.maxConnections || fromPeer >= options.maxConnectionsPerPeer) {
      if (fromPeer == 0) {
        perPeer.erase(peer);
      }
      // Over a bound: closed at once, before any byte is read.
      error_code ignored;
      sock.close(ignored);
    } else {
      Tune(sock);
      conn = std::make_shared<Connection>(shared_from_this(), std::move(sock), hostPort, peer);
      ++fromPeer;
      conns.emplace(conn.get(), conn);
    }
  }
  if (conn) {
    changed.Notify();
    conn->Start();
  }
  Accept();
}

void HttpServer::Impl::Ended(Connection* c) {
  {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it != conns.end()) {
      auto peerIt = perPeer.find(c->peer());
      if (peerIt != perPeer.end() && --peerIt->second == 0) {
        perPeer.erase(peerIt);
      }
      // The map's reference may be the last one: drop it outside the lock.
      auto keep = std::move(it->second);
      conns.erase(it);
      asio::post(io, [keep = std::move(keep)] {});
    }
  }
  changed.Notify();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options, Handler handler) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->clock = impl->options.clock != nullptr ? impl->options.clock : &SystemClock();
  impl->limits.maxHeaderBytes = impl->options.maxHeaderBytes;
  impl->limits.maxFieldBytes = impl->options.maxFieldBytes;
  impl->headerBudget = std::make_unique<internal::MemoryBudget>(impl->options.headerMemory);
  impl->pool =
      std::make_unique<HandlerPool>(impl->options.handlerThreads, impl->options.threadStartHook);
  auto [base, cancelAll] = WithCancel(Context::Background());
  impl->base = base;
  impl->cancelAll = cancelAll;
  const auto& o = impl->options;
  impl->useTls = !o.plain;

  if (o.plain) {
    if (!IsLoopbackHost(o.host)) {
      return Fail("plain HTTP listens on a loopback address only, not " + o.host);
    }
  } else {
    SSL_CTX* sslctx = impl->tls.native_handle();
    SSL_CTX_set_min_proto_version(sslctx, TLS1_2_VERSION);
    SSL_CTX_set_options(sslctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(sslctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(sslctx, AlpnSelect, nullptr);
    error_code ec;
    impl->tls.use_certificate_chain(asio::buffer(o.certPEM.data(), o.certPEM.size()), ec);
    if (!ec) {
      impl->tls.use_private_key(asio::buffer(o.keyPEM.data(), o.keyPEM.size()), ssl::context::pem,
                                ec);
    }
    if (ec) {
      return Fail("load TLS identity: " + ec.message());
    }
  }

  error_code ec;
  auto addr = asio::ip::make_address(o.host, ec);
  if (ec) {
    return Fail("invalid listen address " + o.host);
  }
  tcp::endpoint ep(addr, static_cast<uint16_t>(o.port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec = {};
    impl->acceptor.bind(ep, ec);
  }
  if (!ec) {
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return Fail("listen tcp " + o.host + ":" + std::to_string(o.port) + ": " +
                ErrnoText(ec.value()));
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->work.emplace(impl->io.get_executor());
  impl->Accept();
  impl->ioThread = std::thread([p = impl.get()] {
    for (;;) {
      try {
        p->io.run();
        return;
      } catch (const std::exception& e) {
        // Nothing of a connection may end the server: log and go on.
        Logf("http server: {}", e.what());
      }
    }
  });
  s->impl_ = std::move(impl);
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

int HttpServer::Port() const { return impl_->port; }

size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t HttpServer::HandlerThreads() const { return impl_->pool->threads(); }

Status HttpServer::Close(const Context& ctx) {
  Impl& s = *impl_;
  std::call_once(s.closeOnce, [&] {
    s.shuttingDown.store(true);
    // Stop accepting (on the I/O thread, which owns the acceptor) and wait
    // until it has.
    Latch stopped;
    asio::post(s.io, [&s, &stopped] {
      error_code ignored;
      s.acceptor.close(ignored);
      s.backoff.cancel();
      stopped.Fire();
    });
    stopped.Wait();
    // Close whatever is not running a handler; wait for the rest. Each
    // connection is killed once, outside the lock, so that the I/O thread
    // can retire the ones already ended meanwhile.
    auto kill = [&s](bool all) {
      std::vector<std::shared_ptr<Connection>> victims;
      bool active = false;
      {
        std::lock_guard lock(s.mu);
        for (auto& [key, c] : s.conns) {
          if (!all && c->state() == ConnState::kActive) {
            active = true;
          } else if (!c->killed()) {
            victims.push_back(c);
          }
        }
      }
      for (auto& c : victims) {
        c->Kill();
      }
      return active;
    };
    for (;;) {
      uint64_t seen = s.changed.Generation();
      if (!kill(false)) {
        break;
      }
      auto watch = s.changed.NewerThan(seen);
      if (WaitAny({&ctx.Done(), &watch}) == 0u) {
        s.closeResult = Fail(ctx.Err().value_or(ErrContextCanceled));
        break;
      }
    }
    // Forced close: break every connection, then end every request context
    // (in that order, so that a handler woken by its context can no longer
    // answer), and wait until each has ended.
    kill(true);
    s.cancelAll();
    for (;;) {
      uint64_t seen = s.changed.Generation();
      kill(true);
      {
        std::lock_guard lock(s.mu);
        if (s.conns.empty()) {
          break;
        }
      }
      auto watch = s.changed.NewerThan(seen);
      (void)WaitAny({&watch}, std::chrono::milliseconds(100));
    }
    s.pool->Shutdown();
    // Let the I/O thread finish what is queued, then join it.
    s.work.reset();
    if (s.ioThread.joinable()) {
      s.ioThread.join();
    }
  });
  return s.closeResult;
}

}  // namespace murvane::net
