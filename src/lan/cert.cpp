#include "lan/cert.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "core/crypto.h"
#include "core/files.h"
#include "lan/netif.h"
#include "net/tls.h"

namespace murvane::lan {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(what);
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) {
    return {};
  }
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Why an identity on disk cannot be used: either it must be replaced, or the
// start must fail because the files could not be read at all.
struct LoadFailure {
  Error error;
  bool replace;
};

struct ParsedPair {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

// The standard key-pair load: every certificate block, the first key block,
// and the check that the key belongs to the leaf.
Result<ParsedPair> ParsePair(std::string_view certPEM, std::string_view keyPEM) {
  ParsedPair out;
  auto certBio = MemBio(certPEM);
  for (;;) {
    X509* c = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (c == nullptr) {
      break;
    }
    out.chain.emplace_back(c);
  }
  ERR_clear_error();
  if (out.chain.empty()) {
    return Fail("empty certificate chain");
  }
  auto keyBio = MemBio(keyPEM);
  out.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!out.key) {
    return Fail(OpenSSLError("no private key found"));
  }
  if (X509_check_private_key(out.chain.front().get(), out.key.get()) != 1) {
    return Fail(OpenSSLError("private key does not match public key"));
  }
  return out;
}

int64_t AsnTimeUnix(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    return 0;
  }
  return static_cast<int64_t>(timegm(&tm));
}

TLSCertificate MakeTLSCert(const ParsedPair& pair, std::string certPEM, std::string keyPEM) {
  TLSCertificate out;
  for (const auto& c : pair.chain) {
    out.Chain.push_back(Der(c.get()));
  }
  out.CertPEM = std::move(certPEM);
  out.KeyPEM = std::move(keyPEM);
  return out;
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
  auto pair = ParsePair(*certPEM, *keyPEM);
  if (!pair) {
    return tl::unexpected(LoadFailure{pair.error(), true});
  }
  X509* leaf = pair->chain.front().get();
  int64_t now = UnixSeconds(clock.Now());
  int64_t notBefore = AsnTimeUnix(X509_get0_notBefore(leaf));
  int64_t notAfter = AsnTimeUnix(X509_get0_notAfter(leaf));
  if (now < notBefore || now > notAfter - 24 * 3600) {
    return tl::unexpected(LoadFailure{Error("certificate expired or not yet valid"), true});
  }
  CertBundle b;
  b.TLSCert = MakeTLSCert(*pair, std::move(*certPEM), std::move(*keyPEM));
  b.Fingerprint = CertFingerprintDER(b.TLSCert.Chain.front());
  b.CertPath = certPath;
  b.KeyPath = keyPath;
  return b;
}

Status AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(OpenSSLError("add extension " + value));
  }
  return Ok();
}

// Ten calendar years after t (UTC).
int64_t TenYearsLater(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  tm.tm_year += 10;
  return static_cast<int64_t>(timegm(&tm));
}

Result<std::pair<std::string, std::string>> Generate(const Clock& clock,
                                                     const std::vector<std::string>& ips) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return Fail(Error::Wrap("generate ECDSA P-256 key", Error(OpenSSLError("keygen"))));
  }
  std::array<uint8_t, 16> serialBytes{};
  if (auto st = SecureRandom(serialBytes); !st) {
    return Fail(Error::Wrap("generate serial number", st.error()));
  }
  X509Ptr cert(X509_new());
  BnPtr serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
  bool ok = cert && serial && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
  int64_t now = UnixSeconds(clock.Now());
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - 300)) &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(TenYearsLater(now)));
  X509_NAME* name = cert ? X509_get_subject_name(cert.get()) : nullptr;
  auto addName = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  ok = ok && addName("O", kCertOrganization) && addName("CN", kCertCommonName) &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!ok) {
    return Fail(Error::Wrap("create self-signed certificate", Error(OpenSSLError("build"))));
  }
  std::string san = "DNS:localhost,DNS:" + std::string(kCertLocalDNSName) + ",IP:127.0.0.1,IP:::1";
  for (const auto& ip : ips) {
    if (ParseIPv4(ip)) {
      san += ",IP:" + ip;
    }
  }
  for (auto [nid, value] :
       {std::pair<int, std::string>{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_subject_alt_name, san}}) {
    if (auto st = AddExt(cert.get(), nid, value); !st) {
      return Fail(Error::Wrap("create self-signed certificate", st.error()));
    }
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail(Error::Wrap("create self-signed certificate", Error(OpenSSLError("sign"))));
  }
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The "traditional" form of an EC key is the SEC 1 structure ("EC PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Fail(Error::Wrap("marshal EC private key", Error(OpenSSLError("encode"))));
  }
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    return Fail(Error::Wrap("create self-signed certificate", Error(OpenSSLError("encode"))));
  }
  return std::pair{BioText(certBio.get()), BioText(keyBio.get())};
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
  auto& [certPEM, keyPEM] = *pems;
  // The key goes first: a crash between the two renames leaves a new key
  // beside the old certificate, which fails to load and is regenerated,
  // never a certificate whose key is lost.
  if (auto st = WriteFileAtomic(keyPath, keyPEM, 0600); !st) {
    return Fail(Error::Wrap("write key.pem", st.error()));
  }
  if (auto st = WriteFileAtomic(certPath, certPEM, 0644); !st) {
    return Fail(Error::Wrap("write cert.pem", st.error()));
  }
  auto pair = ParsePair(certPEM, keyPEM);
  if (!pair) {
    return Fail(Error::Wrap("load generated keypair", pair.error()));
  }
  CertBundle b;
  b.TLSCert = MakeTLSCert(*pair, certPEM, keyPEM);
  b.Fingerprint = CertFingerprintDER(b.TLSCert.Chain.front());
  b.CertPath = certPath;
  b.KeyPath = keyPath;
  return b;
}

}  // namespace murvane::lan
