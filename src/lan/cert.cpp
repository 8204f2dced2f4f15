#include "lan/cert.h"

#include "core/files.h"
#include "lan/netif.h"
#include "net/self_signed.h"
#include "net/tls.h"

namespace murvane::lan {

namespace {

// Why an identity on disk cannot be used: either it must be replaced, or the
// start must fail because the files could not be read at all.
struct LoadFailure {
  Error error;
  bool replace;
};

CertBundle MakeBundle(const net::ParsedKeyPair& pair, std::string certPEM, std::string keyPEM,
                      const std::string& certPath, const std::string& keyPath) {
  CertBundle b;
  b.TLSCert.Chain = pair.chainDER;
  b.TLSCert.CertPEM = std::move(certPEM);
  b.TLSCert.KeyPEM = std::move(keyPEM);
  b.Fingerprint = CertFingerprintDER(b.TLSCert.Chain.front());
  b.CertPath = certPath;
  b.KeyPath = keyPath;
  return b;
}

tl::expected<CertBundle, LoadFailure> Load(const std::string& certPath, const std::string& keyPath,
                                           const Clock& clock) {
  auto certPEM = ReadFile(certPath);
  if (!certPEM) {
    return tl::unexpected(LoadFailure{certPEM.error(), certPEM.error().Is(ErrNotExist)});
  }
  auto keyPEM = ReadFile(keyPath);
  if (!keyPEM) {
    return tl::unexpected(LoadFailure{keyPEM.error(), keyPEM.error().Is(ErrNotExist)});
  }
  auto pair = net::ParseKeyPair(*certPEM, *keyPEM);
  if (!pair) {
    return tl::unexpected(LoadFailure{pair.error(), true});
  }
  int64_t now = UnixSeconds(clock.Now());
  if (now < pair->notBefore || now > pair->notAfter - 24 * 3600) {
    return tl::unexpected(LoadFailure{Error("certificate expired or not yet valid"), true});
  }
  return MakeBundle(*pair, std::move(*certPEM), std::move(*keyPEM), certPath, keyPath);
}

Result<net::PemPair> Generate(const Clock& clock, const std::vector<std::string>& ips) {
  net::SelfSignedOptions o{.commonName = std::string(kCertCommonName),
                           .organization = std::string(kCertOrganization),
                           .dnsNames = {"localhost", std::string(kCertLocalDNSName)},
                           .ipAddresses = {"127.0.0.1", "::1"}};
  for (const auto& ip : ips) {
    if (ParseIPv4(ip)) {
      o.ipAddresses.push_back(ip);
    }
  }
  return net::GenerateSelfSigned(o, clock);
}

}  // namespace

std::string CertFingerprintDER(std::string_view der) { return net::CertFingerprintDER(der); }

Result<CertBundle> LoadOrCreateCert(const std::filesystem::path& dir, const Clock& clock,
                                    const std::vector<std::string>* localIPs) {
  if (auto st = MkdirAll(dir, 0700); !st) {
    return Fail(Error::Wrap("create cert dir", st.error()));
  }
  std::string certPath = (dir / kCertFileName).string();
  std::string keyPath = (dir / kKeyFileName).string();
  auto loaded = Load(certPath, keyPath, clock);
  if (loaded) {
    return std::move(*loaded);
  }
  if (!loaded.error().replace) {
    return Fail(loaded.error().error);
  }
  auto pems = Generate(clock, localIPs != nullptr ? *localIPs : ListLocalIPv4s());
  if (!pems) {
    return Fail(pems.error());
  }
  // The key goes first: a crash between the two renames leaves a new key
  // beside the old certificate, which fails to load and is regenerated,
  // never a certificate whose key is lost.
  if (auto st = WriteFileAtomic(keyPath, pems->keyPEM, 0600); !st) {
    return Fail(Error::Wrap("write key.pem", st.error()));
  }
  if (auto st = WriteFileAtomic(certPath, pems->certPEM, 0644); !st) {
    return Fail(Error::Wrap("write cert.pem", st.error()));
  }
  auto pair = net::ParseKeyPair(pems->certPEM, pems->keyPEM);
  if (!pair) {
    return Fail(Error::Wrap("load generated keypair", pair.error()));
  }
  return MakeBundle(*pair, pems->certPEM, pems->keyPEM, certPath, keyPath);
}

}  // namespace murvane::lan
