/*
 * Seals and opens datagrams with AES-256-GCM. A frame is a plain header, the ciphertext and the
 * tag; the header is authenticated along with the payload, and the nonce is rebuilt from header
 * fields, so it needs no bytes of its own. NewSessionAEAD keys one context for sealing and one for
 * opening, and each frame only re-arms its context, so two frames must not use the same context at
 * once. A sender has to keep one FrameNonceCounter for the life of a key, since GCM breaks down
 * when a nonce repeats.
 */
#include "p2p/frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "p2p/frame_internal.h"

namespace murvane::p2p {

const Error ErrNonceCounterExhausted = Error::Sentinel("p2p: nonce counter exhausted");

using internal::GetU16;
using internal::GetU32;
using internal::PutU16;
using internal::PutU32;

namespace {

// Fetched once for the process: racing first fetches can leak in OpenSSL 3.0.
EVP_CIPHER* AesGcm() {
  // A failed fetch is remembered too: the pointer stays null and NewSessionAEAD fails for the rest
  // of the process.
  static EVP_CIPHER* const cipher = [] {
    InitCrypto();
    return EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  }();
  return cipher;
}

// EVP lengths are ints; a datagram is far shorter, but a caller's span need
// not be, so long inputs go through in slices.
constexpr size_t kMaxUpdate = size_t{1} << 30;

}  // namespace

// Layout: magic at 0, type at 4, role at 5, file index at 6, sequence at 8, nonce counter at 12.
// ParseFrameHeader reads the same offsets, so both must change together.
std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& h) {
  std::array<uint8_t, kFrameHeaderSize> out{};
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[4] = h.Type;
  out[5] = h.Role;
  PutU16(&out[6], h.FileIdx);
  PutU32(&out[8], h.Seq);
  PutU32(&out[12], h.NonceCounter);
  return out;
}

Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t> datagram) {
  // A datagram of exactly kFrameOverhead bytes passes and has an empty payload. This test also
  // guards the fixed-offset reads below and the subtraction in both open functions.
  if (datagram.size() < kFrameOverhead) {
    return Fail("frame too short");
  }
  if (std::memcmp(datagram.data(), kMagic.data(), kMagic.size()) != 0) {
    return Fail("invalid frame magic");
  }
  const uint8_t* p = datagram.data();
  if (!ValidRole(p[5])) {
    return Fail(fmt::format("invalid role 0x{:02x}", p[5]));
  }
  // The type is not checked here, and no field is authenticated until the tag has been verified.
  return FrameHeader{p[4], p[5], GetU16(p + 6), GetU32(p + 8), GetU32(p + 12)};
}

// Bytes 1 to 3 stay zero. The role keeps the two sides apart under a shared key, and the counter
// keeps a resend of the same seq from reusing a nonce.
FrameNonce buildFrameNonce(uint8_t role, uint32_t seq, uint32_t nonce_counter) {
  FrameNonce nonce{};
  nonce[0] = role;
  PutU32(&nonce[4], seq);
  PutU32(&nonce[8], nonce_counter);
  return nonce;
}

Result<uint32_t> FrameNonceCounter::Next() {
  // Fails instead of wrapping to 0, which would repeat nonces. last_ is left alone, so later calls
  // fail as well: after StartingAfter(0xFFFFFFFE) one call gives 0xFFFFFFFF and the next fails.
  if (last_ == std::numeric_limits<uint32_t>::max()) {
    return Fail(ErrNonceCounterExhausted);
  }
  return ++last_;
}

FrameNonceCounter FrameNonceCounter::StartingAfter(uint32_t last) {
  FrameNonceCounter c;
  c.last_ = last;
  return c;
}

namespace {

// One direction's cipher context, keyed once; every frame only re-arms it
// with its nonce.
class gcmContext {
 public:
  gcmContext() = default;
  gcmContext(const gcmContext&) = delete;
  gcmContext& operator=(const gcmContext&) = delete;
  ~gcmContext() { EVP_CIPHER_CTX_free(ctx_); }

  // To be called once per object, as a second call would lose the first context. If keying fails,
  // the destructor still frees the context.
  bool Init(EVP_CIPHER* cipher, const SessionKey& key, bool encrypt) {
    encrypt_ = encrypt;
    ctx_ = EVP_CIPHER_CTX_new();
    return ctx_ != nullptr &&
           EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1;
  }

  // in and out may be the same bytes (GCM is a stream mode).
  bool Seal(const FrameNonce& nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            uint8_t* out, uint8_t* tag) {
    int len = 0;
    // The order is fixed by GCM: nonce, header, payload, final step, and only then can the tag be
    // read.
    return Start(nonce, aad) && Update(in, n, out) &&
           EVP_CipherFinal_ex(ctx_, out + n, &len) == 1 && len == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTagSize), tag) ==
               1;
  }

  bool Open(const FrameNonce& nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            const uint8_t* tag, uint8_t* out) {
    // The tag is read before the payload is decrypted over it in place.
    std::array<uint8_t, kFrameTagSize> expected{};
    std::memcpy(expected.data(), tag, expected.size());
    int len = 0;
    // Plaintext reaches out before the final step compares the tag, so the caller must discard out
    // when this returns false.
    return Start(nonce, aad) && Update(in, n, out) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()),
                               expected.data()) == 1 &&
           EVP_CipherFinal_ex(ctx_, out + n, &len) == 1;
  }

 private:
  // Re-arms the context with a new nonce; the key schedule stays.
  bool Start(const FrameNonce& nonce, std::span<const uint8_t> aad) {
    int len = 0;
    // Null cipher and key arguments keep those set by Init. The update with a null output feeds
    // aad to the tag without producing bytes.
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), encrypt_ ? 1 : 0, nullptr) ==
               1 &&
           EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }

  // GCM is a stream mode: every input byte gives one output byte at once.
  bool Update(const uint8_t* in, size_t n, uint8_t* out) {
    // An empty payload skips the loop and succeeds. An input of 2.5 GiB takes three rounds: 1 GiB,
    // 1 GiB and 0.5 GiB.
    while (n > 0) {
      size_t step = std::min(n, kMaxUpdate);
      int len = 0;
      if (EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(step)) != 1 ||
          static_cast<size_t>(len) != step) {
        return false;
      }
      in += step;
      out += step;
      n -= step;
    }
    return true;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = true;
};

}  // namespace

// Separate contexts let sealing and opening alternate without disturbing each other's key or
// direction.
struct SessionAEAD::Impl {
  gcmContext seal;
  gcmContext open;
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from SessionAEAD has no Impl and must not seal or open.
SessionAEAD::SessionAEAD(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionAEAD::SessionAEAD(SessionAEAD&&) noexcept = default;
SessionAEAD& SessionAEAD::operator=(SessionAEAD&&) noexcept = default;
SessionAEAD::~SessionAEAD() = default;

Result<SessionAEAD> NewSessionAEAD(const SessionKey& key) {
  EVP_CIPHER* cipher = AesGcm();
  if (cipher == nullptr) {
    return Fail("aes-256-gcm is not available");
  }
  auto impl = std::make_unique<SessionAEAD::Impl>();
  if (!impl->seal.Init(cipher, key, true) || !impl->open.Init(cipher, key, false)) {
    return Fail("aes-256-gcm: cannot set up the cipher");
  }
  return SessionAEAD(std::move(impl));
}

Result<size_t> SealFrameInto(SessionAEAD& aead, uint8_t type, uint8_t role, uint16_t file_idx,
                             uint32_t seq, FrameNonceCounter& counter,
                             std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (!ValidRole(role)) {
    return Fail(fmt::format("invalid role 0x{:02x}", role));
  }
  const size_t size = kFrameOverhead + payload.size();
  if (out.size() < size) {
    return Fail("seal frame: buffer too small");
  }
  // Drawn after the role and size checks, so a refused call uses up no counter value. If the
  // cipher fails later, the value stays spent.
  auto nonce_counter = counter.Next();
  if (!nonce_counter) {
    return Fail(nonce_counter.error());
  }
  auto head = EncodeFrameHeader({type, role, file_idx, seq, *nonce_counter});
  // The header is written before the payload is read. A payload already lying in out must
  // therefore start at kFrameHeaderSize, or its first bytes could be overwritten.
  std::memcpy(out.data(), head.data(), head.size());
  uint8_t* body = out.data() + kFrameHeaderSize;
  if (!aead.impl_->seal.Seal(buildFrameNonce(role, seq, *nonce_counter),
                             out.first(kFrameHeaderSize), payload.data(), payload.size(), body,
                             body + payload.size())) {
    return Fail("seal frame: cipher failed");
  }
  return size;
}

Result<Bytes> SealFrame(SessionAEAD& aead, uint8_t type, uint8_t role, uint16_t file_idx,
                        uint32_t seq, FrameNonceCounter& counter,
                        std::span<const uint8_t> payload) {
  // Exactly its final size: the ciphertext and tag are written in place.
  Bytes frame(kFrameOverhead + payload.size());
  auto sealed = SealFrameInto(aead, type, role, file_idx, seq, counter, payload, frame);
  if (!sealed) {
    return Fail(sealed.error());
  }
  return frame;
}

namespace {

// Shared by both open functions, so a wrong key and an altered datagram give the same error.
Error DecryptFailed() {
  return Error::Wrap("decrypt frame", Error("message authentication failed"));
}

}  // namespace

Result<Frame> OpenFrame(SessionAEAD& aead, std::span<const uint8_t> datagram) {
  auto header = ParseFrameHeader(datagram);
  if (!header) {
    return Fail(header.error());
  }
  size_t n = datagram.size() - kFrameOverhead;
  Frame frame{header->Type, header->Role,         header->FileIdx,
              header->Seq,  header->NonceCounter, Bytes(n)};
  // The header goes in as it was received, so a changed type or file index fails the tag check
  // although neither is part of the nonce.
  if (!aead.impl_->open.Open(buildFrameNonce(header->Role, header->Seq, header->NonceCounter),
                             datagram.first(kFrameHeaderSize), datagram.data() + kFrameHeaderSize,
                             n, datagram.data() + kFrameHeaderSize + n, frame.Payload.data())) {
    return Fail(DecryptFailed());
  }
  return frame;
}

Result<FrameView> OpenFrameInPlace(SessionAEAD& aead, std::span<uint8_t> datagram) {
  auto header = ParseFrameHeader(datagram);
  if (!header) {
    return Fail(header.error());
  }
  size_t n = datagram.size() - kFrameOverhead;
  uint8_t* body = datagram.data() + kFrameHeaderSize;
  // Decrypts over the ciphertext. After a failure the body may be overwritten, so the same buffer
  // cannot be tried again with another key.
  if (!aead.impl_->open.Open(buildFrameNonce(header->Role, header->Seq, header->NonceCounter),
                             datagram.first(kFrameHeaderSize), body, n, body + n, body)) {
    return Fail(DecryptFailed());
  }
  // Payload points into datagram, so the caller must keep that buffer alive and unchanged while
  // the view is in use.
  return FrameView{header->Type, header->Role,         header->FileIdx,
                   header->Seq,  header->NonceCounter, std::span<const uint8_t>(body, n)};
}

}  // namespace murvane::p2p
