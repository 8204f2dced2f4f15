#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace murvane {

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Finish();
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

struct CryptoAlgorithms {
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
};

// OpenSSL 3.0 can leak when several threads race through its first
// initialisation: loading providers, the first fetch of an algorithm, the
// first use of the random generator. All of it happens once, here, before
// any other use; the fetched algorithms stay for the life of the process.
const CryptoAlgorithms& Algorithms() {
  static const CryptoAlgorithms algorithms = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    CryptoAlgorithms a;
    a.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    unsigned char byte = 0;
    (void)RAND_bytes(&byte, 1);
    return a;
  }();
  return algorithms;
}

}  // namespace

void InitCrypto() { (void)Algorithms(); }

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = Algorithms().sha256;
  if (impl_->ctx == nullptr || md == nullptr || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) {
    std::abort();  // only when OpenSSL is out of memory or broken
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  if (!data.empty()) {
    EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
  }
}

std::unique_ptr<Sha256Hasher> Sha256Hasher::Clone() const {
  auto copy = std::make_unique<Sha256Hasher>();
  if (EVP_MD_CTX_copy_ex(copy->impl_->ctx, impl_->ctx) != 1) {
    std::abort();  // only when OpenSSL is out of memory or broken
  }
  return copy;
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha256Digest out{};
  EVP_MAC* mac = Algorithms().hmac;
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  const uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  size_t len = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, key_data, key.size(), params) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1) {
    std::abort();
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) {
    return false;
  }
  if (a.empty()) {
    return true;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return ConstantTimeEquals(AsBytes(a), AsBytes(b));
}

namespace {
std::mutex random_mu;
std::function<Status(std::span<uint8_t>)>& RandomOverride() {
  static std::function<Status(std::span<uint8_t>)> source;
  return source;
}
}  // namespace

void SetRandomSourceForTesting(std::function<Status(std::span<uint8_t>)> source) {
  std::lock_guard lock(random_mu);
  RandomOverride() = std::move(source);
}

Status SecureRandom(std::span<uint8_t> out) {
  {
    std::lock_guard lock(random_mu);
    if (RandomOverride()) {
      return RandomOverride()(out);
    }
  }
  if (out.empty()) {
    return Ok();
  }
  InitCrypto();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return Ok();
}

Result<std::string> RandomHex(size_t n) {
  std::vector<uint8_t> buf(n);
  if (auto st = SecureRandom(buf); !st) {
    return Fail(st.error());
  }
  return HexEncode(buf);
}

}  // namespace murvane
