// WebSocket on the server: the upgrade check of a handler's request and the
// session that runs on the I/O thread once the handler returns (text
// messages, a bounded send queue, pings and the silence watch, the close
// handshake). A session holds no thread.
#include "net/http_server_internal.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"

namespace murvane::net {

namespace websocket = boost::beast::websocket;

namespace {

// Runs one session over a plain or a TLS stream, chosen by Next. SendText and Close post their
// work to io_, so a caller's thread doesn't touch the send queue itself; open_ is atomic because
// open() reads it directly. Attach starts the handshake, OnAccepted starts the read loop and the
// ping watch, and an ending found by a read, a write or the close handshake goes through Finish.
// Pending stream operations hold a shared_ptr to the session, while timers hold only weak ones.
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
  // Unlike Close, this neither posts nor waits for queued messages, and it sends no close frame.
  void Cut() override { conn_->Kill(); }
  bool open() const override { return open_.load(); }
  const std::string& remoteAddr() const override { return remote_; }

  // Takes the stream over from the connection and starts the server side of the handshake; ws_ is
  // empty until then. The deadline armed here is stopped by OnAccepted.
  void Attach(Transport&& transport, http::request<http::empty_body> req) override {
    if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
      ws_.emplace(std::move(*transport.tls));
    } else {
      ws_.emplace(std::move(*transport.plain));
    }
    req_ = std::move(req);
    // A longer message fails the read with message_too_big, which OnRead reports as kWsTooBig.
    ws_->read_message_max(options_.maxMessageBytes);
    ws_->auto_fragment(false);
    // The callback is stored inside ws_, which this session owns, so a strong pointer here would
    // keep the session alive forever.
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

  // Ends the session without a close handshake. It also works before Attach, since Finish skips
  // the stream when ws_ is empty, and onClosed still runs.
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
    // onOpen runs before the first Read, so it comes before any onText. Texts queued during the
    // handshake were held back by Flush and go out with the call below.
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
      // No new read is started on this path: async_close itself reads on, discarding data, until
      // the peer's close frame arrives.
      in_.consume(in_.size());
      BeginClose(kWsUnsupported, "text messages only");
      return;
    }
    std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    // Once closing has begun, incoming texts are still read, so that the peer's close frame can be
    // reached, but they are dropped.
    if (callbacks_.onText && !closing_) {
      callbacks_.onText(this->shared_from_this(), text);
    }
    if (!finished_) {
      Read();
    }
  }

  // Accepts texts before the handshake is done, but none once closing has begun. The limit counts
  // the message being written too: with maxQueuedBytes 100 and 60 bytes queued, 40 more fit
  // exactly, while 41 make 101 and close the session.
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

  // Sends one message at a time, because a stream allows a single write in flight; each completed
  // write calls back here for the next. The close frame goes out only when the queue is empty, so
  // texts accepted before the close are delivered first.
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
    // The buffer points into out_.front(). Appending to a deque leaves that reference valid, so
    // Queue may add messages during the write, but the front must stay until the handler pops it.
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

  // The first close wins: later calls change neither code nor reason. Before the handshake is done
  // no close frame can be sent, so the connection is cut instead.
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
    // Marks the close as a write, so that Flush starts nothing beside it.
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
    // The shorter interval drives both checks. If either option is zero or negative, no tick is
    // scheduled and both are off.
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

  // Silence is measured between ticks, not from the exact frame. With pings every 30s and a 45s
  // timeout, a last frame at 5s is recorded as heard at the 30s tick; the 60s tick sees 30s and
  // passes, the 90s tick sees 60s and cuts.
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
        // A close held back by this ping can go out now.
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

  // Every later call returns at once, so onClosed runs at most once, with the code of whichever
  // ending came first.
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
    // Moving the callback out and clearing the rest releases what they captured, which may include
    // this session.
    auto onClosed = std::move(callbacks_.onClosed);
    callbacks_ = {};
    if (onClosed) {
      onClosed(code);
    }
    // The local copy keeps the connection alive through the call, even if that drops the last
    // reference to this session and conn_ with it.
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
  // Must run before the first tick. Left at their defaults, the times would make that tick measure
  // silence from the clock's zero and could cut a new session.
  void StartClock() {
    lastHeard_ = conn_->clock().Monotonic();
    lastPing_ = lastHeard_;
  }
};

}  // namespace

// Checks the request and prepares the session, but writes nothing: the 101 goes out with
// async_accept in Attach. A failure leaves w untouched, so the handler can still answer normally.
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
      // Connection is a comma-separated list: "keep-alive, Upgrade" gives "keep-alive", then "
      // Upgrade", which matches once trimmed and compared without case.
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
  // From here Respond does nothing and WriteHeader fails, so no ordinary answer can mix with the
  // handshake.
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

}  // namespace murvane::net
