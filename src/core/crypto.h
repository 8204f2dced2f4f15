// SHA-256, HMAC-SHA-256, constant-time comparison and secure random bytes,
// all through OpenSSL's EVP interfaces.
//
//   std::string id = Sha256Hex("lan1:" + key);
//   if (!ConstantTimeEquals(given, expected)) return Refuse();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

namespace murvane {

using Sha256Digest = std::array<uint8_t, 32>;

// Initialises OpenSSL once for the process (providers, the algorithms used
// here, the random generator). Every function below calls it; call it early
// in main too, before threads that use OpenSSL directly (TLS) start.
void InitCrypto();

// Frees OpenSSL's state of the calling thread (error queue, random
// generators). A detached thread calls it before it tells its owner it is
// done: once the owner returns the process may exit, and OpenSSL's own clean-up
// at exit no longer frees the state of a thread that is still ending.
void ReleaseThreadCryptoState();

[[nodiscard]] Sha256Digest Sha256(std::span<const uint8_t> data);
[[nodiscard]] inline Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }
// 64 lower-case hex digits.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for streams.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  // The digest of everything so far; the hasher may not be used afterwards.
  [[nodiscard]] Sha256Digest Finish();
  // A second hasher that has seen the same bytes and goes on on its own.
  [[nodiscard]] std::unique_ptr<Sha256Hasher> Clone() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
[[nodiscard]] inline Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(AsBytes(key), AsBytes(data));
}

// Compares in time that depends only on the lengths.
[[nodiscard]] bool ConstantTimeEquals(std::string_view a, std::string_view b);
[[nodiscard]] bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Fills out from the operating system's secure random source.
[[nodiscard]] Status SecureRandom(std::span<uint8_t> out);
// Replaces the random source (tests of a failing source); nullptr restores it.
void SetRandomSourceForTesting(std::function<Status(std::span<uint8_t>)> source);
// n random bytes as 2n lower-case hex digits.
[[nodiscard]] Result<std::string> RandomHex(size_t n);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// The ciphertext followed by the tag. Fails on a key or nonce of the wrong
// size, or when OpenSSL fails.
[[nodiscard]] Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> aad,
                                       std::span<const uint8_t> plaintext);
// Opens what AesGcmSeal made; any change to key, nonce, aad, ciphertext or
// tag fails ("message authentication failed"), and no plaintext is returned.
[[nodiscard]] Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> aad,
                                       std::span<const uint8_t> sealed);

// Overwrites the bytes with zeros in a way the compiler keeps.
void SecureZero(std::span<uint8_t> data);
inline void SecureZero(std::string& s) {
  SecureZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
}

}  // namespace murvane
