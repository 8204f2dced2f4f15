// Test-only: the fingerprint a peer pins for a murvane, read from its
// cert.pem.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/files.h"
#include "lan/cert.h"

namespace murvane::testing {

// SHA-256 of the DER of the certificate in certPem, as lower-case hex; ""
// when the file cannot be read or holds no certificate.
inline std::string CertPemFingerprint(const std::filesystem::path& certPem) {
  auto pem = ReadFile(certPem);
  if (!pem) {
    return "";
  }
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  auto b = pem->find(begin);
  auto e = pem->find(end);
  if (b == std::string::npos || e == std::string::npos) {
    return "";
  }
  std::string text = pem->substr(b + begin.size(), e - b - begin.size());
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  auto der = Base64Decode(text);
  if (!der) {
    return "";
  }
  return lan::CertFingerprintDER(
      std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
}

}  // namespace murvane::testing
