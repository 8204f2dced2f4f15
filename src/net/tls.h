// TLS settings of a direct request and the certificate fingerprint.
//
// By default a request over https checks the server's certificate chain
// against the system's trust store, checks that the certificate names the
// host of the URL, and sends that host as SNI. A request to a LAN peer pins
// the peer's self-signed certificate instead: the SHA-256 fingerprint of the
// leaf certificate's DER must equal the expected one, ignoring letter case.
//
//   Request req{.method = "POST", .url = "https://192.168.1.20:18443/push"};
//   req.tls.pinned_fingerprint = peer.fingerprint;
//   auto fp = CertFingerprintDER(der);   // 64 lower-case hex digits
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::net {

// SHA-256 of a certificate's DER bytes as 64 lower-case hex digits.
[[nodiscard]] std::string CertFingerprintDER(std::span<const uint8_t> der);
[[nodiscard]] inline std::string CertFingerprintDER(std::string_view der) {
  return CertFingerprintDER(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
}

// Fingerprints compare ignoring letter case.
[[nodiscard]] bool FingerprintsEqual(std::string_view a, std::string_view b);

// Trust anchors used instead of the system store (a private relay's CA).
class RootStore {
 public:
  // One or more PEM "CERTIFICATE" blocks; fails when there is none or one
  // does not parse.
  [[nodiscard]] static Result<std::shared_ptr<const RootStore>> FromPem(std::string pem);

  [[nodiscard]] const std::string& pem() const { return pem_; }
  // Stable identity of the set (SHA-256 of the PEM text); connections made
  // with different stores are never shared.
  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  RootStore(std::string pem, std::string id) : pem_(std::move(pem)), id_(std::move(id)) {}
  std::string pem_;
  std::string id_;
};

struct TlsConfig {
  // When set, the server is accepted exactly when its leaf certificate has
  // this fingerprint (any letter case); the chain and the host name are not
  // checked, since the peer's certificate is self-signed and pinned.
  std::string pinned_fingerprint{};
  // Trust anchors replacing the system store; nullptr uses the system store.
  std::shared_ptr<const RootStore> roots{};
  // Name checked in the certificate and sent as SNI instead of the URL's
  // host; empty uses the URL's host.
  std::string server_name{};
};

}  // namespace murvane::net
