// libFuzzer entry for the data window under any sequence of SACKs, probes
// and ticks the responder could send (authenticated, so only their values
// are hostile): the window must keep its bounds (at most 256 chunks held,
// the congestion window within 32 to 256, the cumulative acknowledgement
// never past what was sent) and every step must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "p2p/data_window.h"
#include "p2p/frame_internal.h"
#include "p2p/frame_session.h"

namespace p2p = murvane::p2p;

namespace {

constexpr std::string_view kSession = "p2p_0011223344556677";

class Body final : public p2p::BodyReader {
 public:
  explicit Body(size_t n) : left_(n) {}
  murvane::Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), left_);
    std::memset(out.data(), 0x5a, n);
    left_ -= n;
    return n;
  }
  murvane::Status Close() override { return murvane::Ok(); }

 private:
  size_t left_;
};

struct Fixed {
  p2p::SessionKey key = p2p::DeriveSessionKey("fuzz-token", kSession);
  p2p::SessionAEAD sealer = std::move(*p2p::NewSessionAEAD(key));
  p2p::SessionAEAD responder = std::move(*p2p::NewSessionAEAD(key));
};

Fixed& F() {
  static Fixed f;
  return f;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace murvane;
  Fixed& f = F();
  p2p::FrameNonceCounter counter;
  p2p::FrameNonceCounter theirs;
  p2p::internal::sessionLink link;
  link.send = [](std::span<const uint8_t>, const p2p::udpEndpoint&) { return true; };
  link.aead = &f.sealer;
  link.counter = &counter;
  link.key = f.key;
  link.sessionID = std::string(kSession);
  link.ack = p2p::BuildPunchPacket(f.key, kSession, p2p::PUNCH_ACK, p2p::RoleInitiator);
  Body body(600 * p2p::kChunkSize + 17);
  MonoTime now{};
  p2p::internal::dataWindow w({.link = &link, .fileIdx = 1, .body = &body}, now);
  (void)w.Fill(now);
  size_t pos = 0;
  while (pos + 1 <= size) {
    uint8_t op = data[pos++];
    now += std::chrono::milliseconds(op >> 3);
    switch (op & 3) {
      case 0:
        (void)w.Fill(now);
        break;
      case 1:
        (void)w.Tick(now);
        break;
      default: {
        // A SACK whose next expected number lies near what was sent.
        if (pos + 1 + p2p::kSACKBitmapSize + 1 > size) {
          pos = size;
          break;
        }
        uint32_t next = w.ackBase() + data[pos++] % 300u;
        p2p::SACKBitmap bitmap{};
        std::memcpy(bitmap.data(), data + pos, bitmap.size());
        pos += bitmap.size();
        uint32_t window = data[pos++];
        auto payload = p2p::EncodeSACK(next, bitmap, window);
        uint16_t idx = (op & 4) != 0 ? 2 : 1;
        auto frame =
            p2p::SealFrame(f.responder, p2p::SACK, p2p::RoleResponder, idx, next, theirs, payload);
        if (frame) {
          (void)w.Handle({*frame, {}}, now);
        }
        break;
      }
    }
    Check(w.inflight() <= 256);
    Check(w.ackBase() <= w.nextSeq());
    Check(w.inflight() == w.nextSeq() - w.ackBase());
    Check(w.cwnd() >= 32 && w.cwnd() <= 256);
    Check(w.rto() >= std::chrono::milliseconds(60) && w.rto() <= std::chrono::milliseconds(500));
  }
  return 0;
}
