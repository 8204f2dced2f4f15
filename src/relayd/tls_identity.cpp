/*
 * Supplies a certificate and its key as PEM text, read from two files or newly generated.
 * LoadOrCreateIdentity hands an existing pair to LoadIdentityFiles, so a stored pair passes the
 * same check as one named by its paths. Otherwise it generates a pair, writes both files and
 * returns the text it wrote.
 */
#include "relayd/tls_identity.h"

#include "core/files.h"

namespace murvane::relayd {

Result<net::PemPair> LoadIdentityFiles(const std::filesystem::path& cert,
                                       const std::filesystem::path& key) {
  auto certPEM = ReadFile(cert, 1 << 20);
  if (!certPEM) {
    return Fail(Error::Wrap("read certificate", certPEM.error()));
  }
  auto keyPEM = ReadFile(key, 1 << 20);
  if (!keyPEM) {
    return Fail(Error::Wrap("read key", keyPEM.error()));
  }
  // The parsed pair serves only as a check and is dropped; the caller gets the text as it was
  // read.
  if (auto pair = net::ParseKeyPair(*certPEM, *keyPEM); !pair) {
    return Fail(Error::Wrap("load key pair", pair.error()));
  }
  return net::PemPair{std::move(*certPEM), std::move(*keyPEM)};
}

Result<net::PemPair> LoadOrCreateIdentity(const std::filesystem::path& dir,
                                          const std::vector<std::string>& names,
                                          const Clock& clock) {
  auto certPath = dir / "cert.pem";
  auto keyPath = dir / "key.pem";
  std::error_code ec;
  bool haveCert = std::filesystem::exists(certPath, ec);
  bool haveKey = std::filesystem::exists(keyPath, ec);
  // Both files are needed: if a stop between the two writes below left only key.pem, the next call
  // makes a new pair.
  if (haveCert && haveKey) {
    return LoadIdentityFiles(certPath, keyPath);
  }
  if (auto st = MkdirAll(dir, 0700); !st) {
    return Fail(Error::Wrap("create tls folder", st.error()));
  }
  // A leaf (CA:FALSE) that clients take as their trust anchor: whoever
  // holds key.pem can serve these names and can sign for no other host.
  net::SelfSignedOptions o{.commonName = "murvane-relay",
                           .organization = "Murvane",
                           .dnsNames = {"localhost"},
                           .ipAddresses = {"127.0.0.1"},
                           .authority = false};
  for (const auto& n : names) {
    if (net::IsIPLiteral(n)) {
      o.ipAddresses.push_back(n);
    } else {
      o.dnsNames.push_back(n);
    }
  }
  auto pems = net::GenerateSelfSigned(o, clock);
  if (!pems) {
    return Fail(pems.error());
  }
  // The key first: a crash between the two leaves no certificate whose key
  // is lost.
  if (auto st = WriteFileAtomic(keyPath, pems->keyPEM, 0600); !st) {
    return Fail(Error::Wrap("write key.pem", st.error()));
  }
  if (auto st = WriteFileAtomic(certPath, pems->certPEM, 0644); !st) {
    return Fail(Error::Wrap("write cert.pem", st.error()));
  }
  return pems;
}

}  // namespace murvane::relayd
