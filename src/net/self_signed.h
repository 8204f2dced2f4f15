// Self-signed TLS identities: an ECDSA P-256 key with a certificate that
// names the hosts it serves, for servers whose clients pin or trust the
// certificate itself (the LAN receiver, the relay server).
//
// GenerateSelfSigned makes a new key and certificate (valid from five
// minutes ago for ten years); ParseKeyPair reads a PEM pair back and checks
// that the key belongs to the leaf. Names go into the certificate's subject
// alternative names, DNS names first, then IP addresses, in the order given.
//
//   auto pems = net::GenerateSelfSigned({.commonName = "relay", .dnsNames = {"localhost"},
//                                        .ipAddresses = {"127.0.0.1"}}, clock);
//   auto pair = net::ParseKeyPair(pems->certPEM, pems->keyPEM);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace murvane::net {

struct SelfSignedOptions {
  std::string commonName;
  std::string organization;
  std::vector<std::string> dnsNames;     // host names; see ValidCertDNSName
  std::vector<std::string> ipAddresses;  // IPv4 or IPv6 literals
  // Marks the certificate as its own authority (CA:TRUE, keyCertSign), so
  // that clients can load it as a trust root; otherwise it is a leaf that
  // clients pin by fingerprint.
  bool authority = false;
};

struct PemPair {
  std::string certPEM;
  std::string keyPEM;  // SEC 1 "EC PRIVATE KEY"
};

// A parsed pair: the chain's DER (leaf first) and the leaf's validity.
struct ParsedKeyPair {
  std::vector<std::string> chainDER;
  int64_t notBefore = 0;  // Unix seconds
  int64_t notAfter = 0;
};

[[nodiscard]] Result<PemPair> GenerateSelfSigned(const SelfSignedOptions& options,
                                                 const Clock& clock);
[[nodiscard]] Result<ParsedKeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM);

// A DNS name that may go into a certificate: labels of letters, digits and
// "-" (a leading "*." allowed), at most 253 bytes.
[[nodiscard]] bool ValidCertDNSName(std::string_view name);
// An IPv4 or IPv6 literal.
[[nodiscard]] bool IsIPLiteral(std::string_view text);

}  // namespace murvane::net
