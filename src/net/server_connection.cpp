// A connection after its header: the handler run on a pool thread, what
// follows it (the next request, a drain of the unread body, a WebSocket
// session, or the close), the linger that keeps an answer from a reset,
// and the end that gives the connection's place back.
#include "net/http_server_internal.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <exception>

#include <boost/asio/post.hpp>

#include "core/log.h"

namespace murvane::net {

namespace {

// How long a connection that is closed under a still-sending client reads
// and drops what comes, so that its answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

}  // namespace

void Connection::RunHandler() {
  auto self = shared_from_this();
  if (killed_.load()) {
    // Closed while it waited for a thread (the server is shutting down).
    server_->ReleaseHandlerSlot(this);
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
  server_->ReleaseHandlerSlot(this);
  reqCancel_();
  asio::post(server_->io, [self] { self->AfterHandler(); });
}

void Connection::AfterHandler() {
  req_.reset();
  SetLowWater(1);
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

}  // namespace murvane::net
