#include "net/self_signed.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>

#include "core/crypto.h"

namespace murvane::net {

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

int64_t AsnTimeUnix(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    return 0;
  }
  return static_cast<int64_t>(timegm(&tm));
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

// The names go into an OpenSSL configuration string, so each one is checked
// first: a "," or ":" in a name could otherwise add entries of its own.
Result<std::string> SubjectAltNames(const SelfSignedOptions& o) {
  std::string san;
  auto add = [&san](std::string_view kind, const std::string& v) {
    if (!san.empty()) {
      san += ",";
    }
    san += kind;
    san += v;
  };
  for (const auto& d : o.dnsNames) {
    if (!ValidCertDNSName(d)) {
      return Fail("invalid certificate host name");
    }
    add("DNS:", d);
  }
  for (const auto& ip : o.ipAddresses) {
    if (!IsIPLiteral(ip)) {
      return Fail("invalid certificate IP address");
    }
    add("IP:", ip);
  }
  return san;
}

}  // namespace

bool ValidCertDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  }
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-') {
        return false;
      }
      label = 0;
      continue;
    }
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c == '-' && label > 0);
    if (!ok) {
      return false;
    }
    ++label;
  }
  return true;
}

bool IsIPLiteral(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

Result<ParsedKeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  std::vector<X509Ptr> chain;
  auto certBio = MemBio(certPEM);
  for (;;) {
    X509* c = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (c == nullptr) {
      break;
    }
    chain.emplace_back(c);
  }
  ERR_clear_error();
  if (chain.empty()) {
    return Fail("empty certificate chain");
  }
  auto keyBio = MemBio(keyPEM);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return Fail(OpenSSLError("no private key found"));
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return Fail(OpenSSLError("private key does not match public key"));
  }
  ParsedKeyPair out;
  for (const auto& c : chain) {
    out.chainDER.push_back(Der(c.get()));
  }
  out.notBefore = AsnTimeUnix(X509_get0_notBefore(chain.front().get()));
  out.notAfter = AsnTimeUnix(X509_get0_notAfter(chain.front().get()));
  return out;
}

Result<PemPair> GenerateSelfSigned(const SelfSignedOptions& options, const Clock& clock) {
  auto san = SubjectAltNames(options);
  if (!san) {
    return Fail(Error::Wrap("create self-signed certificate", san.error()));
  }
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return Fail(Error::Wrap("generate ECDSA P-256 key", Error(OpenSSLError("keygen"))));
  }
  std::array<uint8_t, 16> serialBytes{};
  if (auto st = SecureRandom(serialBytes); !st) {
    return Fail(Error::Wrap("generate serial number", st.error()));
  }
  // A positive serial: the top bit of the first byte is cleared.
  serialBytes[0] &= 0x7f;
  X509Ptr cert(X509_new());
  BnPtr serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
  bool ok = cert && serial && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
  int64_t now = UnixSeconds(clock.Now());
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - 300)) &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(TenYearsLater(now)));
  X509_NAME* name = cert ? X509_get_subject_name(cert.get()) : nullptr;
  auto addName = [&](const char* field, std::string_view value) {
    if (value.empty()) {
      return true;
    }
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  ok = ok && addName("O", options.organization) && addName("CN", options.commonName) &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!ok) {
    return Fail(Error::Wrap("create self-signed certificate", Error(OpenSSLError("build"))));
  }
  std::vector<std::pair<int, std::string>> exts;
  if (options.authority) {
    exts = {{NID_key_usage, "critical,digitalSignature,keyCertSign"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
            {NID_subject_key_identifier, "hash"}};
  } else {
    exts = {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_basic_constraints, "critical,CA:FALSE"}};
  }
  if (!san->empty()) {
    exts.emplace_back(NID_subject_alt_name, *san);
  }
  for (const auto& [nid, value] : exts) {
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
  return PemPair{BioText(certBio.get()), BioText(keyBio.get())};
}

}  // namespace murvane::net
