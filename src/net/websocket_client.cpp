/*
 * Runs a WebSocket client whose calls block while the work happens asynchronously on a strand of
 * the client's io_context. WebSocket::Dial picks a plain or TLS Conn and has it resolve, connect
 * and handshake; Read and WriteText then pass stream operations to OnStrand and wait for the
 * outcome. Deadlines, context cancellation and the destructor end a connection through
 * Impl::Close, which stores the first reason and closes the socket, so that a blocked operation
 * wakes and StepError reports that reason. The blocking calls must not run on the io_context's
 * only thread.
 */
#include "net/websocket_client.h"

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/signals.h"
#include "core/text.h"
#include "net/errors.h"
#include "net/tls_setup.h"
#include "net/url.h"

namespace murvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// What both stream kinds share: the strand, the deadlines and the close.
class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  Impl(asio::io_context& io, Clock& clock) : strand_(asio::make_strand(io)), clock_(clock) {}
  virtual ~Impl() = default;

  virtual Status Open(const Context& ctx, const Url& url, const std::shared_ptr<Resolver>& resolver,
                      const WebSocketDialOptions& options) = 0;
  virtual Result<std::string> Read() = 0;
  virtual Status WriteText(std::string_view text, Duration timeout) = 0;
  virtual void OnPing(std::function<void(std::string_view)> fn) = 0;

  // Closes the connection from any thread; why tells later failures what
  // ended it.
  void Close(std::optional<Error> why = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      // The first reason wins: after a read timeout, the destructor's plain Close does not turn
      // "i/o timeout" into ErrConnClosed.
      if (!ended_) {
        ended_ = why ? *why : ErrConnClosed;
      }
    }
    // Closing on the strand keeps it from overlapping with an operation being started there. The
    // captured shared_ptr keeps the connection alive until the close has run, even when its owner
    // is already gone.
    asio::post(strand_, [self = shared_from_this()] { self->CloseSocket(); });
  }

  void SetReadDeadline(Duration timeout) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // The weak pointer keeps a pending timer from prolonging the connection's life. Expiry closes
    // the whole connection; it does not just fail the current Read.
    auto timer = clock_.AfterFunc(timeout, [weak] {
      if (auto self = weak.lock()) {
        self->Close(Tagged("i/o timeout", {ErrTimeout}));
      }
    });
    std::lock_guard lock(mu_);
    // Each call replaces the previous deadline. Read does not renew it, so a caller that wants a
    // limit per message has to set it again each time.
    if (readTimer_) {
      readTimer_->Stop();
    }
    readTimer_ = std::move(timer);
  }

  // Holds what the stream refers to (the TLS context, the pin) until the
  // stream is gone: base members outlive the derived stream.
  void KeepAlive(std::shared_ptr<const void> a, std::shared_ptr<const void> b) {
    keep_[0] = std::move(a);
    keep_[1] = std::move(b);
  }

  void StopTimers() {
    std::lock_guard lock(mu_);
    if (readTimer_) {
      readTimer_->Stop();
      readTimer_.reset();
    }
  }

  void WatchContext(const Context& ctx) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // The callback reads dialCtx_, so it is stored before the callback is registered.
    // UnwatchContext resets ctxWatch_ but leaves dialCtx_ alone, because a callback may still be
    // using it.
    dialCtx_ = ctx;
    ctxWatch_ = ctx;
    // The callback holds the connection weakly and no context, so that the
    // context and the connection never keep each other alive.
    ctxWatchId_ = ctx.OnDone([weak] {
      if (auto self = weak.lock()) {
        self->Close(self->dialCtx_->Err().value_or(ErrContextCanceled));
      }
    });
  }
  void UnwatchContext() {
    if (ctxWatch_) {
      ctxWatch_->RemoveOnDone(ctxWatchId_);
      ctxWatch_.reset();
    }
  }

 protected:
  virtual void CloseSocket() = 0;

  // The failure of a step: what closed the connection when this side did,
  // else the stream's own error.
  Error StepError(const error_code& ec, const Error& fallback) {
    std::lock_guard lock(mu_);
    // Closing the socket from this side makes the pending operation fail with an abort code that
    // says nothing of the cause, so the recorded reason comes first.
    if (ended_) {
      return *ended_;
    }
    (void)ec;
    return fallback;
  }

  // Runs start(handler) on the strand and waits for the handler's code.
  template <typename Start>
  error_code OnStrand(Start start) {
    // The promise is shared so that the handler can be copied. It may be completed only once, so
    // start must hand the handler to exactly one operation.
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done, start = std::move(start)]() mutable {
      start([self, done](const error_code& ec) { done->set_value(ec); });
    });
    // This blocks the calling thread. Called from the strand itself, for example inside a ping
    // callback, it would wait for work that cannot start until it returns.
    return result.get();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  Clock& clock_;
  std::mutex mu_;
  std::optional<Error> ended_;
  std::shared_ptr<Timer> readTimer_;
  std::optional<Context> ctxWatch_;
  std::optional<Context> dialCtx_;  // set once before the watch, never reset
  Latch::CallbackId ctxWatchId_ = 0;
  std::shared_ptr<const void> keep_[2];
};

namespace {

bool StartsWithFoldAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldAscii(text.substr(0, prefix.size()), prefix);
}

Error ReadFailure(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    // Code 1001 with the reason "bye" reads "websocket: close 1001 bye"; without a reason the text
    // ends after the number. The ErrEOF tag lets callers treat a close by the peer as the end of
    // the stream.
    return Tagged(
        "websocket: close " + std::to_string(reason.code) +
            (reason.reason.empty() ? std::string()
                                   : " " + std::string(reason.reason.data(), reason.reason.size())),
        {ErrEOF});
  }
  if (ec == websocket::error::message_too_big) {
    return Error("websocket: read limit exceeded");
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
    return ErrUnexpectedEOF;
  }
  if (ec == asio::error::connection_reset) {
    return Tagged("connection reset by peer", {ErrConnReset, ErrRead});
  }
  return Tagged("websocket: " + ec.message(), {ErrRead});
}

template <typename Stream>
class Conn final : public WebSocket::Impl {
 public:
  template <typename... Args>
  Conn(asio::io_context& io, Clock& clock, Args&&... args)
      : Impl(io, clock), ws_(strand_, std::forward<Args>(args)...) {}

  Status Open(const Context& ctx, const Url& url, const std::shared_ptr<Resolver>& resolver,
              const WebSocketDialOptions& options) override {
    // The watch stays in place after a successful Open, so ending the context later closes the
    // connection as well.
    WatchContext(ctx);
    std::weak_ptr<Impl> weak = weak_from_this();
    auto dialTimer = ctx.clock().AfterFunc(options.handshakeTimeout, [weak] {
      if (auto self = weak.lock()) {
        self->Close(Tagged("websocket handshake timeout", {ErrTimeout}));
      }
    });
    auto st = Handshake(ctx, url, resolver, options);
    // Stopped on success and failure alike; left running, it would close an established connection
    // when it expired.
    dialTimer->Stop();
    return st;
  }

  Result<std::string> Read() override {
    auto buffer = std::make_shared<beast::flat_buffer>();
    for (;;) {
      error_code ec = OnStrand([this, buffer](auto handler) {
        // Pieces collect in the same buffer until the message is complete. A message of 100000
        // bytes takes at least two rounds, since one round adds at most 65536.
        ws_.async_read_some(*buffer, kReadPiece,
                            [handler](const error_code& e, size_t) { handler(e); });
      });
      if (ec) {
        return Fail(StepError(ec, ReadFailure(ec, ws_.reason())));
      }
      // The limit is this side's, checked as the message comes in, so a
      // peer cannot make it buffer more than one piece beyond it.
      if (buffer->size() > maxMessage_) {
        Error tooBig("websocket: read limit exceeded");
        Close(tooBig);
        return Fail(tooBig);
      }
      if (ws_.is_message_done()) {
        return beast::buffers_to_string(buffer->data());
      }
    }
  }

  Status WriteText(std::string_view text, Duration timeout) override {
    // The stream allows one write at a time, so writers from several threads queue here. The timer
    // starts after the lock is taken, so waiting for another writer does not count against the
    // timeout.
    std::lock_guard writing(writeMu_);
    std::weak_ptr<Impl> weak = weak_from_this();
    auto timer = clock_.AfterFunc(timeout, [weak] {
      if (auto self = weak.lock()) {
        // A write cut short may have left part of a frame on the wire, so the connection cannot be
        // used further and is closed.
        self->Close(Tagged("i/o timeout", {ErrTimeout, ErrWrite}));
      }
    });
    // The local pointer keeps the bytes alive until the write's handler has run, as OnStrand
    // returns only after that.
    auto data = std::make_shared<std::string>(text);
    error_code ec = OnStrand([this, data](auto handler) {
      ws_.text(true);
      ws_.async_write(asio::buffer(*data), [handler](const error_code& e, size_t) { handler(e); });
    });
    timer->Stop();
    if (ec) {
      return Fail(StepError(ec, Tagged("websocket: write: " + ec.message(), {ErrWrite})));
    }
    return Ok();
  }

  void OnPing(std::function<void(std::string_view)> fn) override {
    // The callback is installed on the strand some time after this returns, and a later call
    // replaces it. The stream handles control frames while reading, so pings are reported only
    // while a Read is under way. fn runs on the strand and must not call Read or WriteText.
    asio::post(strand_, [self = std::static_pointer_cast<Conn>(shared_from_this()),
                         fn = std::move(fn)]() mutable {
      self->ws_.control_callback(
          [fn = std::move(fn)](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping && fn) {
              fn(std::string_view(payload.data(), payload.size()));
            }
          });
    });
  }

 protected:
  void CloseSocket() override {
    // Errors are ignored because the socket may never have connected or may be closed already.
    // Closing it completes pending operations with an error, which is what frees threads waiting
    // in OnStrand. No WebSocket close frame is sent.
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Status Handshake(const Context& ctx, const Url& url, const std::shared_ptr<Resolver>& resolver,
                   const WebSocketDialOptions& options) {
    auto endpoints = Resolve(ctx, url, resolver);
    if (!endpoints) {
      return Fail(endpoints.error());
    }
    error_code ec = OnStrand([this, &endpoints](auto handler) {
      // The endpoints are tried in turn until one accepts; ec is set only when none did.
      beast::get_lowest_layer(ws_).async_connect(
          *endpoints, [handler](const error_code& e, const tcp::endpoint&) { handler(e); });
    });
    if (ec) {
      return Fail(
          StepError(ec, Tagged("dial tcp " + url.host_port + ": " + ec.message(), {ErrDial})));
    }
    // Decided at compile time, since a plain tcp_stream has no TLS layer or native_handle of this
    // kind to compile against.
    if constexpr (kTls) {
      // The pin check writes here during the handshake and CertificateFailure reads it back, so it
      // must stay in scope until the error text is built.
      std::string seen;
      auto& tlsLayer = ws_.next_layer();
      if (auto st = PrepareClientConnection(tlsLayer.native_handle(), options.tls, url.host, &seen);
          !st) {
        return st;
      }
      ec = OnStrand([&tlsLayer](auto handler) {
        // Only this handshake's failures may be read from the queue.
        ERR_clear_error();
        tlsLayer.async_handshake(asio::ssl::stream_base::client,
                                 [handler](const error_code& e) { handler(e); });
      });
      if (ec) {
        std::string pin = PinOf(options.tls);
        auto cert = CertificateFailure(ec, tlsLayer.native_handle(),
                                       options.tls.pinned_fingerprint.empty() ? nullptr : &pin);
        // A timeout or cancellation recorded by Close still goes before the certificate error.
        return Fail(StepError(ec, cert ? *cert : Error("tls: " + ec.message())));
      }
    }
    Headers headers = options.headers;
    // The stream keeps the decorator, so it captures its own copy of the headers. set replaces a
    // field of the same name, so when a name repeats, the last value is sent.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& f : headers.fields()) {
        req.set(f.name, f.value);
      }
    }));
    maxMessage_ = options.maxMessageBytes;
    // The stream's own limit only stops absurd frame headers; Read checks
    // the real one.
    ws_.read_message_max(options.maxMessageBytes * 2 + kReadPiece);
    // Each message goes out as a single frame.
    ws_.auto_fragment(false);
    auto response = std::make_shared<websocket::response_type>();
    std::string host = url.host_header;
    std::string target = url.target;
    ec = OnStrand([this, response, host, target](auto handler) {
      ws_.async_handshake(*response, host, target, [handler](const error_code& e) { handler(e); });
    });
    if (ec) {
      // The server answered with ordinary HTTP instead of switching protocols; the status is kept
      // in response, so a refusal reads, for example, "handshake answered HTTP 403".
      if (ec == websocket::error::upgrade_declined) {
        return Fail(StepError(
            ec, Error("handshake answered HTTP " + std::to_string(response->result_int()))));
      }
      return Fail(StepError(ec, Error("websocket handshake: " + ec.message())));
    }
    // The context may end just after the last step succeeded; without this check Dial would return
    // a connection that is already being closed.
    if (auto e = ctx.Err()) {
      return Fail(*e);
    }
    return Ok();
  }

  Result<tcp::resolver::results_type> Resolve(const Context& ctx, const Url& url,
                                              const std::shared_ptr<Resolver>& resolver) {
    std::vector<std::string> addresses;
    // A literal address needs no lookup and never reaches the resolver.
    if (IsIpLiteral(url.host)) {
      addresses.push_back(url.host);
    } else {
      struct Pending {
        Latch done;
        std::mutex mu;
        std::optional<Result<std::vector<std::string>>> result;
      };
      // Shared with the callback, which may still run after this function has given up because the
      // context ended.
      auto pending = std::make_shared<Pending>();
      resolver->Resolve(url.host, [pending](Result<std::vector<std::string>> r) {
        {
          std::lock_guard lock(pending->mu);
          pending->result = std::move(r);
        }
        // Fired after the result is stored, so a waiter woken by the latch finds it.
        pending->done.Fire();
      });
      WaitAny({&pending->done, &ctx.Done()});
      std::lock_guard lock(pending->mu);
      // A result that has arrived is used even when the context has ended too.
      if (!pending->result) {
        return Fail(StepError({}, ctx.Err().value_or(ErrContextCanceled)));
      }
      if (!*pending->result) {
        return Fail(pending->result->error());
      }
      addresses = **pending->result;
    }
    std::vector<tcp::endpoint> list;
    for (const auto& a : addresses) {
      error_code ec;
      auto address = asio::ip::make_address(a, ec);
      // An address that does not parse is skipped, and the dial fails only when none is left.
      if (!ec) {
        list.emplace_back(address, url.port);
      }
    }
    if (list.empty()) {
      return Fail(Tagged("dial tcp " + url.host_port + ": no address", {ErrDial}));
    }
    return tcp::resolver::results_type::create(list.begin(), list.end(), url.host,
                                               std::to_string(url.port));
  }

  static constexpr size_t kReadPiece = 64 * 1024;

  websocket::stream<Stream> ws_;
  std::mutex writeMu_;
  size_t maxMessage_ = 16u << 20;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, DirectClient& client,
                                                   const std::string& url,
                                                   WebSocketDialOptions options) {
  if (auto e = ctx.Err()) {
    return Fail(*e);
  }
  // The HTTP URL parser reads ws and wss as their HTTP twins.
  std::string_view text = url;
  std::string httpForm;
  if (StartsWithFoldAscii(text, "ws://")) {
    httpForm = "http://" + std::string(text.substr(5));
  } else if (StartsWithFoldAscii(text, "wss://")) {
    httpForm = "https://" + std::string(text.substr(6));
  } else {
    return Fail(Tagged("websocket: unsupported URL scheme", {ErrBadRequest}));
  }
  auto parsed = ParseUrl(httpForm);
  if (!parsed) {
    return Fail(parsed.error());
  }
  std::shared_ptr<Impl> impl;
  if (parsed->tls) {
    auto tls = NewClientTls(options.tls);
    if (!tls) {
      return Fail(tls.error());
    }
    auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
        client.io(), ctx.clock(), *tls->ctx);
    // The context must outlive the stream that uses it.
    conn->KeepAlive(tls->ctx, tls->pin);
    impl = conn;
  } else {
    impl = std::make_shared<Conn<beast::tcp_stream>>(client.io(), ctx.clock());
  }
  auto resolver = client.resolver();
  if (auto st = impl->Open(ctx, *parsed, resolver, options); !st) {
    // Close without a reason keeps one recorded earlier. The posted close holds its own reference,
    // so impl may go out of scope before the socket is closed.
    impl->Close();
    // A failed Open leaves the watch registered, and no WebSocket exists whose destructor would
    // remove it.
    impl->UnwatchContext();
    return Fail(st.error());
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::~WebSocket() {
  // The timer and the watch are removed first, then the close is queued. The destructor does not
  // wait for it; the posted work keeps the connection alive until the socket is shut.
  impl_->StopTimers();
  impl_->UnwatchContext();
  impl_->Close();
}

Result<std::string> WebSocket::Read() { return impl_->Read(); }
Status WebSocket::WriteText(std::string_view text, Duration timeout) {
  return impl_->WriteText(text, timeout);
}
void WebSocket::SetReadDeadline(Duration timeout) { impl_->SetReadDeadline(timeout); }
void WebSocket::OnPing(std::function<void(std::string_view)> fn) { impl_->OnPing(std::move(fn)); }
void WebSocket::Close() { impl_->Close(); }

}  // namespace murvane::net
