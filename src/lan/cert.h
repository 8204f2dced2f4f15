// The LAN TLS identity: a self-signed ECDSA P-256 certificate kept as
// "cert.pem" and "key.pem" in the application data folder.
//
// Peers pin the certificate's fingerprint (SHA-256 of its DER, 64 lower-case
// hex digits), so an identity is replaced only when it cannot serve: a file
// is missing or does not parse, key and certificate do not match, or less
// than a day of validity is left. Any other read failure is returned, so that
// a passing I/O fault never throws away an identity that peers have pinned.
//
//   auto bundle = lan::LoadOrCreateCert(appDataDir);
//   if (!bundle) return Fail(Error::Wrap("load/create LAN TLS cert", bundle.error()));
//   Logf("LAN fingerprint {}", bundle->Fingerprint);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace murvane::lan {

inline constexpr std::string_view kCertFileName = "cert.pem";
inline constexpr std::string_view kKeyFileName = "key.pem";
inline constexpr std::string_view kCertCommonName = "Murvane Local Receiver";
inline constexpr std::string_view kCertOrganization = "Murvane";
inline constexpr std::string_view kCertLocalDNSName = "murvane.local";

// The certificate chain and its key, ready for a TLS server.
struct TLSCertificate {
  std::vector<std::string> Chain;  // DER of each certificate, leaf first
  std::string CertPEM;             // the chain as PEM
  std::string KeyPEM;              // the private key as PEM
};

struct CertBundle {
  TLSCertificate TLSCert;
  std::string Fingerprint;
  std::string CertPath;
  std::string KeyPath;
};

// Loads the identity from dir, or creates and saves a new one (see above).
// clock gives "now" for the validity test and for a new certificate;
// localIPs, when given, replaces the local address listing (tests).
[[nodiscard]] Result<CertBundle> LoadOrCreateCert(
    const std::filesystem::path& dir, const Clock& clock = SystemClock(),
    const std::vector<std::string>* localIPs = nullptr);

// SHA-256 of a certificate's DER as 64 lower-case hex digits.
[[nodiscard]] std::string CertFingerprintDER(std::string_view der);

}  // namespace murvane::lan
