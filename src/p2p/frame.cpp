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
  return FrameHeader{p[4], p[5], GetU16(p + 6), GetU32(p + 8), GetU32(p + 12)};
}

FrameNonce buildFrameNonce(uint8_t role, uint32_t seq, uint32_t nonce_counter) {
  FrameNonce nonce{};
  nonce[0] = role;
  PutU32(&nonce[4], seq);
  PutU32(&nonce[8], nonce_counter);
  return nonce;
}

Result<uint32_t> FrameNonceCounter::Next() {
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

struct SessionAEAD::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;

  ~Impl() { EVP_CIPHER_CTX_free(ctx); }

  // Re-arms the context with a new nonce; the key schedule stays.
  bool Start(const FrameNonce& nonce, bool encrypt, std::span<const uint8_t> aad) {
    int len = 0;
    return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) == 1 &&
           EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }

  // GCM is a stream mode: every input byte gives one output byte at once.
  bool Update(const uint8_t* in, size_t n, uint8_t* out) {
    while (n > 0) {
      size_t step = std::min(n, kMaxUpdate);
      int len = 0;
      if (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(step)) != 1 ||
          static_cast<size_t>(len) != step) {
        return false;
      }
      in += step;
      out += step;
      n -= step;
    }
    return true;
  }

  bool Seal(const FrameNonce& nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
            uint8_t* out, uint8_t* tag) {
    int len = 0;
    return Start(nonce, true, aad) && Update(in.data(), in.size(), out) &&
           EVP_CipherFinal_ex(ctx, out + in.size(), &len) == 1 && len == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTagSize), tag) ==
               1;
  }

  bool Open(const FrameNonce& nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
            const uint8_t* tag, uint8_t* out) {
    std::array<uint8_t, kFrameTagSize> expected{};
    std::memcpy(expected.data(), tag, expected.size());
    int len = 0;
    return Start(nonce, false, aad) && Update(in.data(), in.size(), out) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()),
                               expected.data()) == 1 &&
           EVP_CipherFinal_ex(ctx, out + in.size(), &len) == 1;
  }
};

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
  impl->ctx = EVP_CIPHER_CTX_new();
  if (impl->ctx == nullptr ||
      EVP_CipherInit_ex2(impl->ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    return Fail("aes-256-gcm: cannot set up the cipher");
  }
  return SessionAEAD(std::move(impl));
}

Result<Bytes> SealFrame(SessionAEAD& aead, uint8_t type, uint8_t role, uint16_t file_idx,
                        uint32_t seq, FrameNonceCounter& counter,
                        std::span<const uint8_t> payload) {
  if (!ValidRole(role)) {
    return Fail(fmt::format("invalid role 0x{:02x}", role));
  }
  auto nonce_counter = counter.Next();
  if (!nonce_counter) {
    return Fail(nonce_counter.error());
  }
  FrameHeader header{type, role, file_idx, seq, *nonce_counter};
  Bytes frame(kFrameOverhead + payload.size());
  auto head = EncodeFrameHeader(header);
  std::memcpy(frame.data(), head.data(), head.size());
  uint8_t* body = frame.data() + kFrameHeaderSize;
  if (!aead.impl_->Seal(buildFrameNonce(role, seq, *nonce_counter),
                        std::span(frame).first(kFrameHeaderSize), payload, body,
                        body + payload.size())) {
    return Fail("seal frame: cipher failed");
  }
  return frame;
}

Result<Frame> OpenFrame(SessionAEAD& aead, std::span<const uint8_t> datagram) {
  auto header = ParseFrameHeader(datagram);
  if (!header) {
    return Fail(header.error());
  }
  size_t n = datagram.size() - kFrameOverhead;
  Frame frame{header->Type, header->Role,         header->FileIdx,
              header->Seq,  header->NonceCounter, Bytes(n)};
  if (!aead.impl_->Open(buildFrameNonce(header->Role, header->Seq, header->NonceCounter),
                        datagram.first(kFrameHeaderSize), datagram.subspan(kFrameHeaderSize, n),
                        datagram.data() + kFrameHeaderSize + n, frame.Payload.data())) {
    return Fail(Error::Wrap("decrypt frame", Error("message authentication failed")));
  }
  return frame;
}

}  // namespace murvane::p2p
