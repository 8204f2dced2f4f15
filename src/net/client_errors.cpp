// How the direct client words a failure: Asio, Beast and OpenSSL error codes
// mapped to Errors with the tags of net/errors.h, and the tests of which
// failures are the socket's own or a connection lost while it sat idle.
#include "net/direct_client_internal.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/tls_setup.h"

namespace murvane::net::internal {

namespace {

// Wording goes from the particular code to the general, and the first match decides the tags a
// caller can test for; a code that matches nothing keeps only its own message. The reasons listed
// here are those OpenSSL tends to give when the peer's bytes are not TLS records, as when a plain
// HTTP server answers the handshake. The later functions classify the raw code instead.
bool IsNotTlsReason(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error FromErrorCode(const error_code& ec, SSL* ssl, const std::string* pin) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) {
    return ErrEOF;
  }
  // Both mean that the stream stopped early: inside an HTTP message, or without the TLS closing
  // alert.
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
    return ErrUnexpectedEOF;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return ErrHeaderTooLarge;
  }
  if (ec == asio::error::timed_out) {
    return Tagged(ec.message(), {ErrTimeout});
  }
  if (ec == asio::error::connection_reset) {
    return Tagged("connection reset by peer", {ErrConnReset});
  }
  if (ec == asio::error::broken_pipe) {
    return Tagged("broken pipe", {ErrBrokenPipe});
  }
  // This must precede the general TLS branch, which would otherwise take a failed verification and
  // lose its certificate wording.
  if (auto cert = CertificateFailure(ec, ssl, pin)) {
    return *cert;
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (IsNotTlsReason(reason)) {
      return Tagged(std::string(ErrNotTLS.message()) + " (" + ec.message() + ")", {ErrNotTLS});
    }
    // OpenSSL 3 reports a missing closing alert under this reason, so it gets the same error as
    // stream_truncated.
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return ErrUnexpectedEOF;
    }
    return Error("tls: " + ec.message());
  }
  return Error(ec.message());
}

bool IsSocketFailure(const error_code& ec) {
  // operation_aborted is a system code too, but it comes from cancelling or closing on this side,
  // so it does not count; connection_reset does.
  return ec && ec.category() == boost::system::system_category() && ec != asio::error::eof &&
         ec != asio::error::operation_aborted;
}

Error OpError(const Error& op, const error_code& ec, const Error& base) {
  if (!IsSocketFailure(ec)) {
    return base;
  }
  // The message stays that of base; only the op tag is added, with base kept as the cause.
  return Tagged(base.message(), {op}, &base);
}

bool IsConnectionLost(const error_code& ec) {
  // Timeouts and operation_aborted are left out: neither shows that the peer dropped the
  // connection.
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace murvane::net::internal
