/*
 * Wraps OpenSSL's EVP interfaces for hashing, HMAC, random bytes and AES-256-GCM. Algorithms()
 * fetches the algorithms once, and hashing, HMAC and GCM take them from there; SecureRandom calls
 * InitCrypto for the same first-use setup. Hashing and HMAC have no error result, so a failure
 * they detect aborts the process, whereas random bytes and GCM report theirs through Status or
 * Result. The random override is the one piece of state here that can change after setup and is
 * shared between calls; random_mu guards it.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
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

// A fetch that fails leaves its pointer null for the rest of the process, so each user checks for
// null before it builds on the algorithm.
struct CryptoAlgorithms {
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* aes256gcm = nullptr;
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
    a.aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // The byte is thrown away: drawing it makes the shared random generator set itself up here
    // rather than later, when threads may compete.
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

void ReleaseThreadCryptoState() { OPENSSL_thread_stop(); }

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  if (!data.empty()) {
    EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
  }
}

std::unique_ptr<Sha256Hasher> Sha256Hasher::Clone() const {
  auto copy = std::make_unique<Sha256Hasher>();
  // The copy already owns a context from its constructor; this overwrites the state in it, so each
  // hasher still frees its own context.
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
  // Size 0 makes OpenSSL measure the name with strlen. The parameter takes a writable char
  // pointer, hence the local array.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  const uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  size_t len = 0;
  // The chain stops at the first step that fails, and the abort keeps an all-zero or partial
  // digest from being returned as a real one.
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
    // The lock is held while the override runs, so an override that calls SecureRandom or
    // SetRandomSourceForTesting would deadlock. Without an override it is released before OpenSSL
    // is asked.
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

void SecureZero(std::span<uint8_t> data) {
  if (!data.empty()) {
    OPENSSL_cleanse(data.data(), data.size());
  }
}

namespace {

// One GCM pass; seal or open decides the direction and what the tag does.
Result<Bytes> AesGcm(bool seal, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                     std::span<const uint8_t> aad, std::span<const uint8_t> input) {
  if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize) {
    return Fail("aes-gcm: bad key or nonce size");
  }
  // Anything shorter than a tag cannot be a sealed message. The check also keeps input.size() -
  // kAesGcmTagSize below from wrapping around.
  if (!seal && input.size() < kAesGcmTagSize) {
    return Fail("aes-gcm: message authentication failed");
  }
  if (input.size() > static_cast<size_t>(INT32_MAX) ||
      aad.size() > static_cast<size_t>(INT32_MAX)) {
    return Fail("aes-gcm: input too large");
  }
  const EVP_CIPHER* cipher = Algorithms().aes256gcm;
  EVP_CIPHER_CTX* ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  if (ctx == nullptr) {
    return Fail("aes-gcm: cipher unavailable");
  }
  // Sealing 5 bytes makes out 5 + 16 = 21 bytes long; opening those 21 leaves a body of 5 and an
  // out of 5.
  std::span<const uint8_t> body = seal ? input : input.first(input.size() - kAesGcmTagSize);
  Bytes out(body.size() + (seal ? kAesGcmTagSize : 0));
  // Every way out from here on goes through done, which frees ctx. On failure it also wipes out,
  // which may hold plaintext that was never authenticated when opening.
  auto done = [&](bool ok, const char* why) -> Result<Bytes> {
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
      SecureZero(out);
      return Fail(why);
    }
    return std::move(out);
  };
  // Sets key and nonce together. No nonce length is set, because 12 bytes is OpenSSL's default for
  // GCM.
  int init = seal ? EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr)
                  : EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
  if (init != 1) {
    return done(false, "aes-gcm: init failed");
  }
  int len = 0;
  // A null output pointer marks the bytes as associated data: authenticated, not encrypted. They
  // have to go in before the body.
  if (!aad.empty()) {
    int ok = seal ? EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()))
                  : EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    if (ok != 1) {
      return done(false, "aes-gcm: aad failed");
    }
  }
  int written = 0;
  if (!body.empty()) {
    int ok =
        seal ? EVP_EncryptUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(body.size()))
             : EVP_DecryptUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(body.size()));
    if (ok != 1) {
      return done(false, "aes-gcm: update failed");
    }
    written = len;
  }
  if (seal) {
    // The tag exists only after the final step, and it goes right behind the ciphertext, where
    // opening looks for it.
    if (EVP_EncryptFinal_ex(ctx, out.data() + written, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                            out.data() + body.size()) != 1) {
      return done(false, "aes-gcm: final failed");
    }
    return done(true, "");
  }
  uint8_t tag[kAesGcmTagSize];
  std::copy(input.end() - kAesGcmTagSize, input.end(), tag);
  // The expected tag has to be in place before the final step, which does the comparison; until
  // that succeeds the bytes in out are unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + written, &len) != 1) {
    return done(false, "aes-gcm: message authentication failed");
  }
  return done(true, "");
}

}  // namespace

Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  return AesGcm(true, key, nonce, aad, plaintext);
}

Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  return AesGcm(false, key, nonce, aad, sealed);
}

}  // namespace murvane
