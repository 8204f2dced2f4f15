// The client side of TLS, set up once for every outgoing connection: the
// direct HTTP client and the WebSocket client both build their contexts and
// prepare each connection here, so that both check servers the same way.
//
// A context is TLS 1.2 or newer and verifies the peer: against the system
// store (SSL_CTX_set_default_verify_paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply), against a RootStore, or by pinning the leaf's
// fingerprint. A connection sends SNI for host names (never for addresses)
// and checks the host name or IP address against the certificate unless it
// is pinned.
//
//   auto tls = NewClientTls(cfg);                     // once per TlsConfig
//   ssl::stream<tcp::socket&> s(sock, *tls->ctx);
//   if (auto st = PrepareClientConnection(s.native_handle(), cfg, host, &seen); !st) ...
#pragma once

#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "net/tls.h"

namespace murvane::net {

struct ClientTls {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  // The pinned fingerprint the verify callback compares with (lower case);
  // null when the context is not pinned. Lives as long as ctx.
  std::shared_ptr<const std::string> pin;
};

// A fresh client context for cfg.
[[nodiscard]] Result<ClientTls> NewClientTls(const TlsConfig& cfg);

// Prepares one connection: records where the pin check leaves the
// fingerprint it saw (seen may be null), sets SNI for a name, and asks for
// the name or address check unless cfg pins the leaf. host is the URL's
// host; cfg.server_name replaces it when set.
[[nodiscard]] Status PrepareClientConnection(SSL* ssl, const TlsConfig& cfg,
                                             const std::string& host, std::string* seen);

// The words of a failed handshake: a certificate failure says why the chain
// or the pin was refused (tagged ErrCertificate); ssl may be null, pin is
// the lower-case pin or null. Returns nullopt when ec is no certificate
// failure.
[[nodiscard]] std::optional<Error> CertificateFailure(const boost::system::error_code& ec, SSL* ssl,
                                                      const std::string* pin);
// The text of a pin failure on ssl (which fingerprint came, which was
// wanted), tagged ErrCertificate.
[[nodiscard]] Error PinFailure(SSL* ssl, const std::string& pin);

// The pinned fingerprint as compared: trimmed, lower case.
[[nodiscard]] std::string PinOf(const TlsConfig& tls);
// A key that tells TLS configurations apart (connections are only shared
// within one).
[[nodiscard]] std::string TlsIdentity(const TlsConfig& tls);
[[nodiscard]] bool IsIpLiteral(const std::string& host);

}  // namespace murvane::net
