// A new connection of the direct client: resolve the host (IP literals skip
// the resolver), dial each address in turn, tune the socket, and run the
// TLS handshake with the request's verification (a pin names what it saw).
#include "net/direct_client_internal.h"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "net/tls_setup.h"

namespace murvane::net::internal {

// The steps chain through handlers on the exchange's strand: lookup, dial, then the TLS handshake
// or, for a plain URL, straight to WriteRequest. The time limit started here covers the lookup and
// all dial attempts together; the handshake gets its own. When AbortNow finds an open connection
// it only sets ended_ and closes the socket, so the steps after the lookup test ended_ and report
// end_error_ through FailStep, which words the failure by the current step_.
void Exchange::Resolve() {
  step_ = Step::kResolve;
  StartPhaseTimer(core_->opts.dial_timeout, ErrTimeout);
  if (IsIpLiteral(url_.host)) {
    OnResolved(std::vector<std::string>{url_.host});
    return;
  }
  auto self = shared_from_this();
  core_->resolver->Resolve(url_.host, [self](Result<std::vector<std::string>> r) {
    // The resolver may answer on another thread, so the result moves to the strand before any
    // state is touched. An abort or timeout during the lookup finishes the exchange at once, and
    // the late answer is then dropped here.
    asio::post(self->strand_, [self, r = std::move(r)]() mutable {
      if (!self->finished_ && self->step_ == Step::kResolve) {
        self->OnResolved(std::move(r));
      }
    });
  });
}

void Exchange::OnResolved(Result<std::vector<std::string>> r) {
  if (ended_) {
    FailStep(*end_error_);
    return;
  }
  if (!r) {
    FailStep(r.error());
    return;
  }
  endpoints_.clear();
  for (const std::string& a : *r) {
    error_code ec;
    auto address = asio::ip::make_address(a, ec);
    // Text that does not parse as an address is skipped; the step fails only when no address is
    // left.
    if (!ec) {
      endpoints_.emplace_back(address, url_.port);
    }
  }
  if (endpoints_.empty()) {
    FailStep(DnsError(url_.host, "no usable address"));
    return;
  }
  Dial(0);
}

void Exchange::Dial(size_t index) {
  step_ = Step::kDial;
  const tcp::endpoint& ep = endpoints_[index];
  addr_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                               : ep.address().to_string() + ":" + std::to_string(ep.port());
  conn_ = std::make_shared<Conn>(*core_->io, key_);
  Emit(&ClientTrace::connect_start, addr_);
  if (ended_) {
    FailStep(*end_error_);
    return;
  }
  // The handler holds conn as well as the exchange, so the socket outlives the pending connect
  // even if conn_ is reset or replaced.
  conn_->sock.async_connect(
      ep, OnStrand([self = shared_from_this(), conn = conn_, index](const error_code& ec) {
        self->OnConnected(index, ec);
      }));
}

// No Nagle delay, keep-alive, and the client's buffer and keep-alive
// settings; a setting the system refuses is left at its default.
void Exchange::Tune(tcp::socket& sock) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const ClientOptions& o = core_->opts;
  // Zero leaves the system's own buffer sizes in place.
  if (o.socket_buffer_bytes > 0) {
    sock.set_option(asio::socket_base::send_buffer_size(o.socket_buffer_bytes), ignored);
    sock.set_option(asio::socket_base::receive_buffer_size(o.socket_buffer_bytes), ignored);
  }
  if (o.keep_alive_period > Duration{0}) {
    // The socket options take whole seconds and refuse 0, so 500 ms, which truncates to 0, becomes
    // 1, and 1500 ms also gives 1.
    int secs = static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(o.keep_alive_period).count()));
    int fd = sock.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

void Exchange::OnConnected(size_t index, const error_code& ec) {
  if (ec || ended_) {
    // When the exchange has ended, Reason returns end_error_ in place of the socket's code, even
    // if the connect itself succeeded.
    Error base = Reason(ec);
    Error traced = Tagged("dial tcp " + addr_ + ": " + base.message(), {ErrDial}, &base);
    Emit(&ClientTrace::connect_done, addr_, &traced);
    // The next address is tried only while the exchange is live, so a timeout ends the whole dial.
    // If every address fails, the caller gets the last one's error.
    if (!ended_ && index + 1 < endpoints_.size()) {
      conn_->Close();
      Dial(index + 1);
      return;
    }
    // FailStep adds the "dial tcp" prefix itself; passing traced would print it twice.
    FailStep(base);
    return;
  }
  Emit(&ClientTrace::connect_done, addr_, static_cast<const Error*>(nullptr));
  Tune(conn_->sock);
  StopPhaseTimer();
  if (url_.tls) {
    Handshake();
  } else {
    // The slot now belongs to the connection. Left in slot_, it would be given up by Detach when
    // the exchange ends, though the connection may live on in the pool.
    conn_->slot = std::move(slot_);
    Emit(&ClientTrace::got_conn, false);
    WriteRequest();
  }
}

void Exchange::Handshake() {
  step_ = Step::kHandshake;
  auto tls_ctx = core_->TlsContextFor(req_.tls);
  if (!tls_ctx) {
    FailStep(tls_ctx.error());
    return;
  }
  StartPhaseTimer(core_->opts.tls_handshake_timeout, Tagged("TLS handshake timeout", {ErrTimeout}));
  // The connection shares ownership of the context, and its TLS stream refers to the connection's
  // own socket, so both last as long as the stream needs them.
  conn_->tls_ctx = *tls_ctx;
  conn_->tls = std::make_unique<ssl::stream<tcp::socket&>>(conn_->sock, *conn_->tls_ctx);
  SSL* h = conn_->tls->native_handle();
  if (auto st = PrepareClientConnection(h, req_.tls, url_.host, &conn_->seen_fingerprint); !st) {
    FailStep(st.error());
    return;
  }
  // ALPN entries carry a length prefix: 8 is the byte count of "http/1.1". Offering this alone
  // keeps a server from selecting HTTP/2.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(h, kAlpn, sizeof(kAlpn));
  Emit(&ClientTrace::tls_handshake_start);
  if (ended_) {
    Error base = *end_error_;
    // The done event is sent even though no handshake ran, so that a trace sees an end for the
    // start it was given.
    Emit(&ClientTrace::tls_handshake_done, static_cast<const Error*>(&base));
    FailStep(base);
    return;
  }
  conn_->tls->async_handshake(ssl::stream_base::client,
                              OnStrand([self = shared_from_this(), conn = conn_](
                                           const error_code& ec) { self->OnHandshake(ec); }));
}

void Exchange::OnHandshake(const error_code& ec) {
  std::optional<Error> failed;
  if (ec || ended_) {
    failed = Reason(ec, conn_->tls->native_handle());
  } else if (SSL_get0_peer_certificate(conn_->tls->native_handle()) == nullptr) {
    failed = !pinned_ ? Tagged("tls: server presented no certificate", {ErrCertificate})
                      : PinFailure(nullptr, pin_);
  }
  Emit(&ClientTrace::tls_handshake_done, failed ? &*failed : static_cast<const Error*>(nullptr));
  if (failed) {
    FailStep(*failed);
    return;
  }
  StopPhaseTimer();
  conn_->slot = std::move(slot_);
  Emit(&ClientTrace::got_conn, false);
  WriteRequest();
}

}  // namespace murvane::net::internal
