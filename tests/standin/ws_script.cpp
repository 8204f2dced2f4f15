/*
 * Runs a scripted HTTP and WebSocket server on one I/O thread and lets a test on another thread
 * steer it. Start binds a free loopback port and arms Accept, which wraps an accepted socket in a
 * Conn that reads one request, logs it, then either answers with a status or becomes a WebSocket
 * peer. The two threads meet in State under its mutex, in the Inbox queues, and through handlers
 * posted to the io_context. The destructor stops and joins the thread before it touches
 * connections itself.
 */
#include "standin/ws_script.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace murvane::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// What the destructor needs of a connection of either kind.
struct Closable {
  virtual ~Closable() = default;
  virtual void CloseNow() = 0;
};
}  // namespace

struct WsScript::State {
  // Declared first so that it is destroyed last: the acceptor and the sockets inside the
  // connections below are bound to it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  tcp::acceptor acceptor{io};
  ssl::context tls{ssl::context::tls_server};
  bool plain = false;

  // Guards the fields below it; the members above are set up before the I/O thread starts.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  int refuse = 0;
  int plainStatus = 404;
  std::vector<Upgrade> upgrades;
  std::vector<std::shared_ptr<Peer>> peers;
  // Holds plain and TLS connections alike through their common base, including those that never
  // become a peer, so that shutdown can close them too.
  std::vector<std::shared_ptr<Closable>> connections;  // kept until shutdown
};

namespace {

// A queue of received texts that a test waits on.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
  bool closed = false;

  void Push(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Waits for an item only, not for End(), so texts queued before the end can still be popped
  // after it.
  std::optional<std::string> Pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return !items.empty(); })) {
      return std::nullopt;
    }
    std::string s = std::move(items.front());
    items.pop_front();
    return s;
  }
  bool WaitEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return closed; });
  }
};

template <typename Stream>
class Conn final : public WsScript::Peer,
                   public Closable,
                   public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <typename... Args>
  Conn(WsScript::State& state, Args&&... args) : state_(state), ws_(std::forward<Args>(args)...) {}

  // Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object.
  void Begin() {
    auto self = this->shared_from_this();
    // Must be decided at compile time: tcp_stream has no async_handshake, so the other branch
    // would not compile for it.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadRequest();
    } else {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
        if (ec) {
          self->frames_.End();
          return;
        }
        self->ReadRequest();
      });
    }
  }

  void Send(std::string text) override {
    Post([self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->outbox_.push_back({Out::kText, std::move(text), 0});
      self->Pump();
    });
  }
  void Ping(std::string payload) override {
    Post([self = this->shared_from_this(), payload = std::move(payload)]() mutable {
      self->outbox_.push_back({Out::kPing, std::move(payload), 0});
      self->Pump();
    });
  }
  // Goes through the outbox, so texts and pings queued earlier are written before the close frame.
  void Close(uint16_t code) override {
    Post([self = this->shared_from_this(), code] {
      self->outbox_.push_back({Out::kClose, {}, code});
      self->Pump();
    });
  }
  // Bypasses the outbox: anything still queued is not waited for. The pending read then fails,
  // which calls frames_.End() and makes WaitClosed return true.
  void Cut() override {
    Post([self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }
  std::optional<std::string> NextFrame(std::chrono::milliseconds timeout) override {
    return frames_.Pop(timeout);
  }
  std::optional<std::string> NextPong(std::chrono::milliseconds timeout) override {
    return pongs_.Pop(timeout);
  }
  bool WaitClosed(std::chrono::milliseconds timeout) override { return frames_.WaitEnd(timeout); }
  // Closes on the caller's thread without posting, so it may only run while no thread is inside
  // io.run(), as in ~WsScript after the join.
  void CloseNow() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Out {
    enum Kind { kText, kPing, kClose } kind;
    std::string data;
    uint16_t code;
  };

  template <typename F>
  void Post(F f) {
    // Moves the work to the single I/O thread, which is why outbox_, current_ and writing_ need no
    // lock.
    asio::post(state_.io, std::move(f));
  }

  void ReadRequest() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self](const error_code& ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(const error_code& ec) {
    if (ec) {
      frames_.End();
      return;
    }
    WsScript::Upgrade up;
    up.target = std::string(request_.target());
    for (const auto& f : request_) {
      up.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    up.arrival = std::chrono::steady_clock::now();
    int refuse = 0;
    bool upgrade = websocket::is_upgrade(request_);
    {
      std::lock_guard lock(state_.mu);
      // Logged before any answer, so refused and plain requests count too. If the first of two
      // upgrades is refused, Upgrades() has two entries, while WaitForPeer(0) gives the second
      // connection.
      state_.upgrades.push_back(std::move(up));
      // Zero means accept. After Refuse(503) an upgrade gets 503, while a plain request still gets
      // plainStatus, 404 by default.
      refuse = upgrade ? state_.refuse : state_.plainStatus;
      state_.changed.notify_all();
    }
    auto self = this->shared_from_this();
    if (refuse != 0) {
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(refuse), 11);
      // A HEAD and a 204 carry no body.
      if (request_.method() != http::verb::head && refuse != 204) {
        res->body() = upgrade ? "refused\n" : R"({"ok":true})";
      }
      res->prepare_payload();
      res->keep_alive(false);
      // The handler captures res because async_write only refers to the message, which must live
      // until the write completes.
      http::async_write(ws_.next_layer(), *res, [self, res](const error_code&, size_t) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        self->frames_.End();
      });
      return;
    }
    ws_.read_message_max(64u << 20);
    // Captures a bare this: the callback is stored inside ws_, so a shared_ptr here would make the
    // connection own itself. It fires only while a read is in progress, which the ReadFrames loop
    // provides.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        pongs_.Push(std::string(payload.data(), payload.size()));
      }
    });
    ws_.async_accept(request_, [self](const error_code& e) {
      if (e) {
        self->frames_.End();
        return;
      }
      {
        std::lock_guard lock(self->state_.mu);
        // Published only after the handshake succeeds, so a peer returned by WaitForPeer is ready
        // for frames.
        self->state_.peers.push_back(self);
        self->state_.changed.notify_all();
      }
      self->ReadFrames();
    });
  }

  void ReadFrames() {
    auto self = this->shared_from_this();
    ws_.async_read(in_, [self](const error_code& ec, size_t) {
      if (ec) {
        self->frames_.End();
        return;
      }
      self->frames_.Push(beast::buffers_to_string(self->in_.data()));
      // async_read appends to the buffer; without this the next message would arrive joined to the
      // previous one.
      self->in_.consume(self->in_.size());
      self->ReadFrames();
    });
  }

  // Keeps one write in flight. With "a" and "b" sent in a row, the first call starts "a", the
  // second returns because writing_ is set, and the completion of "a" starts "b". A failed write
  // also moves on, so the queue drains.
  void Pump() {
    if (writing_ || outbox_.empty()) {
      return;
    }
    writing_ = true;
    current_ = std::move(outbox_.front());
    outbox_.pop_front();
    auto self = this->shared_from_this();
    auto done = [self](const error_code&) {
      self->writing_ = false;
      self->Pump();
    };
    switch (current_.kind) {
      case Out::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(current_.data),
                        [done](const error_code& ec, size_t) { done(ec); });
        break;
      case Out::kPing:
        ws_.async_ping(websocket::ping_data(current_.data.c_str()), done);
        break;
      case Out::kClose:
        ws_.async_close(websocket::close_reason(current_.code), done);
        break;
    }
  }

  // A plain reference, since State owns the connections and a shared_ptr back would form a cycle.
  WsScript::State& state_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer in_;
  http::request<http::string_body> request_;
  std::deque<Out> outbox_;
  // The entry being written; it must stay untouched until completion because asio::buffer points
  // into its data.
  Out current_{Out::kText, {}, 0};
  bool writing_ = false;
  Inbox frames_;
  Inbox pongs_;
};

void Accept(const std::shared_ptr<WsScript::State>& state) {
  state->acceptor.async_accept([state](const error_code& ec, tcp::socket sock) {
    // Ends the accept chain. Closing the acceptor at shutdown leads here and releases the
    // handler's hold on state.
    if (ec) {
      return;
    }
    std::shared_ptr<Closable> held;
    if (state->plain) {
      auto c = std::make_shared<Conn<beast::tcp_stream>>(*state, std::move(sock));
      c->Begin();
      held = c;
    } else {
      auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(*state, std::move(sock),
                                                                            state->tls);
      c->Begin();
      held = c;
    }
    {
      std::lock_guard lock(state->mu);
      state->connections.push_back(std::move(held));
    }
    Accept(state);
  });
}

}  // namespace

Result<std::unique_ptr<WsScript>> WsScript::Start(Options options) {
  std::unique_ptr<WsScript> s(new WsScript());
  s->options_ = std::move(options);
  s->identity_ = s->options_.identity ? *s->options_.identity : MakeTestIdentity();
  // Created before the steps that can fail, because the destructor also runs on the Fail path and
  // dereferences state_.
  s->state_ = std::make_shared<State>();
  auto& st = *s->state_;
  st.plain = s->options_.plain;
  try {
    // Loaded in plain mode as well, so an unusable identity makes Start fail in both modes.
    st.tls.use_certificate_chain(asio::buffer(s->identity_.certPEM));
    st.tls.use_private_key(asio::buffer(s->identity_.keyPEM), ssl::context::pem);
    // Port 0 lets the system choose a free port, read back from local_endpoint() after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    st.acceptor.open(ep.protocol());
    st.acceptor.set_option(tcp::acceptor::reuse_address(true));
    st.acceptor.bind(ep);
    st.acceptor.listen();
    s->port_ = st.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return Fail(std::string("ws script: ") + e.what());
  }
  st.guard.emplace(asio::make_work_guard(st.io));
  Accept(s->state_);
  s->io_thread_ = std::thread([state = s->state_] { state->io.run(); });
  return s;
}

WsScript::~WsScript() {
  // Without this release the final run() below would never return, as the guard counts as
  // outstanding work.
  state_->guard.reset();
  state_->io.stop();
  if (io_thread_.joinable()) {
    io_thread_.join();
  }
  // The I/O thread is gone: close everything here and let the pending
  // handlers finish, so that none keeps the state or a connection alive.
  error_code ignored;
  state_->acceptor.close(ignored);
  std::vector<std::shared_ptr<Closable>> connections;
  {
    std::lock_guard lock(state_->mu);
    connections.swap(state_->connections);
    state_->peers.clear();
  }
  for (auto& c : connections) {
    c->CloseNow();
  }
  connections.clear();
  // A stopped context returns from run() at once, so it must be restarted before the aborted
  // handlers can run.
  state_->io.restart();
  state_->io.run();
}

void WsScript::AnswerPlain(int status) {
  std::lock_guard lock(state_->mu);
  state_->plainStatus = status;
}

void WsScript::Refuse(int status) {
  std::lock_guard lock(state_->mu);
  state_->refuse = status;
}

std::string WsScript::ServerURL() const {
  return std::string(options_.plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<WsScript::Upgrade> WsScript::Upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->upgrades;
}

bool WsScript::WaitForUpgrades(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->upgrades.size() >= n; });
}

std::shared_ptr<WsScript::Peer> WsScript::WaitForPeer(size_t index,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // Strictly greater because index counts from zero: index 1 needs two accepted peers.
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->peers.size() > index; })) {
    return nullptr;
  }
  return state_->peers[index];
}

}  // namespace murvane::standin
