// HttpServer itself: its start (TLS identity, listen, the I/O thread), its
// graceful and forced close, its counters, and the calls of ServerRequest
// and ResponseWriter, which go to their connection.
#include <utility>

#include "net/http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/post.hpp>

#include "core/files.h"
#include "core/log.h"
#include "net/http_server_internal.h"

namespace murvane::net {

const Error ErrReadTimeout = Error::Sentinel("i/o timeout");

namespace {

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

bool IsLoopbackHost(const std::string& host) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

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

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options, Handler handler) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->clock = impl->options.clock != nullptr ? impl->options.clock : &SystemClock();
  impl->limits.maxHeaderBytes = impl->options.maxHeaderBytes;
  impl->limits.maxFieldBytes = impl->options.maxFieldBytes;
  impl->headerBudget = std::make_unique<internal::MemoryBudget>(impl->options.headerMemory);
  impl->pool = std::make_unique<internal::HandlerPool>(impl->options.handlerThreads,
                                                       impl->options.threadStartHook);
  impl->maxHandlersPerPeer = impl->options.maxHandlersPerPeer > 0
                                 ? impl->options.maxHandlersPerPeer
                                 : std::max<size_t>(impl->options.handlerThreads / 4, 4);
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
  try {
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
  } catch (const std::exception& e) {
    // Nothing was queued yet, so the server simply goes with its listener.
    return Fail(std::string("start the server's I/O thread: ") + e.what());
  }
  asio::post(impl->io, [p = impl.get()] { p->Accept(); });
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
