/*
 * Builds client TLS contexts and connections, and turns a failed handshake into an error that
 * names the cause. NewClientTls picks one source of trust per context: a pin, a given root set or
 * the system store. PrepareClientConnection must run before the handshake, since it sets SNI, the
 * name check and the slot where CheckPinnedLeaf stores the fingerprint it saw. After a failure,
 * CertificateFailure reads the verify result and, for a pin, that slot.
 */
#include "net/tls_setup.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <span>

#include "core/text.h"
#include "net/errors.h"

namespace murvane::net {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The ex_data slot of an SSL connection that holds the fingerprint the pin
// check saw (a std::string owned by the connection).
int SeenFingerprintIndex() {
  // The slot is reserved once per process; a new index on each call would hide the pointer stored
  // under an earlier one. No free function is registered, so the string stays the property of
  // whoever passed it in.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string ToLowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Accepts the server whose leaf certificate has the pinned fingerprint.
// Records the fingerprint seen on the connection, for the error text.
int CheckPinnedLeaf(X509_STORE_CTX* store, void* arg) {
  // This callback replaces OpenSSL's whole chain check, so its return value alone decides whether
  // the certificate is accepted. arg is the pin string set in NewClientTls, already trimmed and
  // lower case.
  const auto* want = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto* ssl_conn =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl_conn != nullptr
                   ? static_cast<std::string*>(SSL_get_ex_data(ssl_conn, SeenFingerprintIndex()))
                   : nullptr;
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it is
    // released with OPENSSL_free.
    int len = i2d_X509(leaf, &der);
    if (len > 0) {
      std::string got = CertFingerprintDER(std::span<const uint8_t>(der, static_cast<size_t>(len)));
      OPENSSL_free(der);
      if (seen != nullptr) {
        *seen = got;
      }
      if (FingerprintsEqual(got, *want)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
  }
  // CertificateFailure looks for this very code to tell a refused pin from a refused chain.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Status AddRoots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return Fail("load root certificates: out of memory");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the certificate is freed here whether or not it was
    // added. One that the store refuses is skipped, and the call fails only when none went in.
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++added;
    }
    X509_free(cert);
  }
  // The last read leaves an error in the thread's queue even at a normal end of text; left there,
  // it could be taken for the cause of a later TLS failure.
  ERR_clear_error();
  BIO_free(bio);
  if (added == 0) {
    return Fail("load root certificates: none usable");
  }
  return Ok();
}

}  // namespace

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  // An IPv6 address must come without brackets, as in Url::host: "::1" is a literal, "[::1]" is
  // not.
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// A pin that is only blanks matches no certificate.
std::string PinOf(const TlsConfig& tls) {
  return ToLowerAscii(std::string(TrimSpace(tls.pinned_fingerprint)));
}

std::string TlsIdentity(const TlsConfig& tls) {
  // The order matches NewClientTls, where a pin wins over roots. The prefixes keep a pin and a
  // root set apart even when their hex digits agree; a pin of " AB12 " gives "pin:ab12".
  if (!tls.pinned_fingerprint.empty()) {
    return "pin:" + PinOf(tls);
  }
  if (tls.roots) {
    return "roots:" + tls.roots->id();
  }
  return "system";
}

Result<ClientTls> NewClientTls(const TlsConfig& cfg) {
  ClientTls out;
  try {
    out.ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Fail(std::string("tls context: ") + e.what());
  }
  SSL_CTX* h = out.ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  // An OpenSSL client goes on after a failed check unless this mode is set.
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
  // The untrimmed field is tested on purpose of order: a pin of blanks still takes this branch and
  // refuses the server, instead of falling through to the system store.
  if (!cfg.pinned_fingerprint.empty()) {
    out.pin = std::make_shared<const std::string>(PinOf(cfg));
    // OpenSSL keeps the bare pointer, so whoever holds ctx must hold pin too.
    SSL_CTX_set_cert_verify_callback(h, CheckPinnedLeaf, const_cast<std::string*>(out.pin.get()));
  } else if (cfg.roots) {
    if (auto st = AddRoots(h, cfg.roots->pem()); !st) {
      return Fail(st.error());
    }
  } else if (SSL_CTX_set_default_verify_paths(h) != 1) {
    ERR_clear_error();
    return Fail("tls context: cannot load the system trust store");
  }
  return out;
}

Status PrepareClientConnection(SSL* h, const TlsConfig& cfg, const std::string& host,
                               std::string* seen) {
  SSL_set_ex_data(h, SeenFingerprintIndex(), seen);
  const std::string& name = cfg.server_name.empty() ? host : cfg.server_name;
  bool ip = IsIpLiteral(name);
  // SNI carries host names only, never addresses.
  if (!ip) {
    // SSL_set_tlsext_host_name, without the macro's C cast.
    SSL_ctrl(h, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(name.c_str()));
  }
  if (cfg.pinned_fingerprint.empty()) {
    SSL_set_hostflags(h, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses and names are matched against different entries of a certificate, so each needs
    // its own setter.
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), name.c_str())
                 : SSL_set1_host(h, name.c_str());
    if (set != 1) {
      ERR_clear_error();
      return Fail(Tagged("tls: cannot check the server name " + name, {ErrCertificate}));
    }
  }
  return Ok();
}

Error PinFailure(SSL* h, const std::string& pin) {
  std::string seen;
  if (h != nullptr) {
    if (const auto* s =
            static_cast<const std::string*>(SSL_get_ex_data(h, SeenFingerprintIndex()))) {
      seen = *s;
    }
  }
  // Nothing was recorded, so there is no fingerprint to show.
  if (seen.empty()) {
    return Tagged("peer presented no TLS certificate", {ErrCertificate});
  }
  return Tagged("LAN TLS cert fingerprint mismatch: got " + seen + ", want " + pin,
                {ErrCertificate});
}

std::optional<Error> CertificateFailure(const error_code& ec, SSL* h, const std::string* pin) {
  if (ec.category() != boost::asio::error::get_ssl_category()) {
    return std::nullopt;
  }
  int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  long result = h != nullptr ? SSL_get_verify_result(h) : X509_V_OK;
  // The error reported may be an older entry of the thread's error queue:
  // a refused chain also shows in the connection's verify result.
  if (reason != SSL_R_CERTIFICATE_VERIFY_FAILED && result == X509_V_OK) {
    return std::nullopt;
  }
  // Only a pinned caller passes pin; other refusals fall through to OpenSSL's own wording.
  if (pin != nullptr && result == X509_V_ERR_APPLICATION_VERIFICATION) {
    return PinFailure(h, *pin);
  }
  std::string why =
      h != nullptr ? X509_verify_cert_error_string(result) : "certificate verify failed";
  return Tagged("tls: failed to verify certificate: " + why, {ErrCertificate});
}

}  // namespace murvane::net
