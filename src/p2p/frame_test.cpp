#include "p2p/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "p2p/frame_payloads.h"
#include "p2p/frame_session.h"

namespace murvane::p2p {
namespace {

constexpr std::string_view kToken = "vectorToken-0123456789abcdefghij";
constexpr std::string_view kSessionID = "p2p_0011223344556677";

Bytes Hex(std::string_view hex) { return *HexDecode(hex); }

class FrameTest : public ::testing::Test {
 protected:
  SessionKey key_ = DeriveSessionKey(kToken, kSessionID);
  SessionAEAD aead_ = std::move(*NewSessionAEAD(key_));
  FrameNonceCounter counter_;

  Bytes Seal(uint8_t type, uint8_t role, uint16_t idx, uint32_t seq, std::string_view payload) {
    auto frame = SealFrame(aead_, type, role, idx, seq, counter_, AsBytes(payload));
    EXPECT_TRUE(frame) << frame.error().message();
    return frame ? *frame : Bytes{};
  }
};

// Vectors that every implementation of the tunnel must reproduce byte for
// byte; a change here breaks interoperation with deployed peers.
TEST_F(FrameTest, KnownAnswerVectors) {
  EXPECT_EQ(HexEncode(key_), "262c26d03312d0606e927788a9bb29ed737e88e368b303dab1cf4ff645a2cafa");
  EXPECT_EQ(HexEncode(BuildPunchPacket(key_, kSessionID, PUNCH_PROBE, RoleInitiator)),
            "4d5256310101c2e156c2e7ff48b0a0d314616a2ddbee");

  auto counter = FrameNonceCounter::StartingAfter(6);
  const uint8_t status[] = {FileEndAckDelivered};
  auto frame = SealFrame(aead_, FILE_END_ACK, RoleResponder, 3, 0, counter, status);
  ASSERT_TRUE(frame);
  EXPECT_EQ(HexEncode(*frame),
            "4d5256311502000300000000000000076ddd8ba58236f8678579109f0771a4b027");

  auto opened = OpenFrame(aead_, Hex("4d5256311502000300000000000000076ddd8ba58236f8678579109f0771a"
                                     "4b027"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->header(), (FrameHeader{FILE_END_ACK, RoleResponder, 3, 0, 7}));
  EXPECT_EQ(opened->Payload, Bytes{0});
}

TEST_F(FrameTest, NonceLayout) {
  EXPECT_EQ(HexEncode(buildFrameNonce(2, 0x01020304, 0xa0b0c0d0)),
            "02000000"
            "01020304"
            "a0b0c0d0");
}

TEST_F(FrameTest, OpenFrameChecksInOrder) {
  const Bytes sealed = Seal(DATA, RoleInitiator, 5, 9, "chunk");
  auto other_aead = NewSessionAEAD(DeriveSessionKey(kToken, "p2p_ffffffffffffffff"));
  ASSERT_TRUE(other_aead);

  struct Case {
    std::string name;
    std::function<Bytes()> datagram;
    std::string want_error;  // empty: opens
  };
  auto altered = [&](size_t at, uint8_t value) {
    return [&sealed, at, value] {
      Bytes b = sealed;
      b[at] = value;
      return b;
    };
  };
  auto flipped = [&](size_t at) {
    return [&sealed, at] {
      Bytes b = sealed;
      b[at] ^= 0x01;
      return b;
    };
  };
  const Bytes punch = [&] {
    auto p = BuildPunchPacket(key_, kSessionID, PUNCH_PROBE, RoleInitiator);
    return Bytes(p.begin(), p.end());
  }();
  const std::string kAuth = "decrypt frame: message authentication failed";
  const Case cases[] = {
      {"sealed frame", [&] { return sealed; }, ""},
      {"punch packet", [&] { return punch; }, "frame too short"},
      {"31 bytes with magic", [&] { return Bytes(sealed.begin(), sealed.begin() + 31); },
       "frame too short"},
      {"empty", [] { return Bytes{}; }, "frame too short"},
      {"bad magic", altered(3, '2'), "invalid frame magic"},
      {"role 3", altered(5, 3), "invalid role 0x03"},
      {"role 0 with a bad magic too",
       [&] {
         Bytes b = sealed;
         b[0] = 'X';
         b[5] = 0;
         return b;
       },
       "invalid frame magic"},
      {"role swapped", altered(5, RoleResponder), kAuth},
      {"type", flipped(4), kAuth},
      {"file index", flipped(7), kAuth},
      {"seq", flipped(11), kAuth},
      {"nonce counter", flipped(15), kAuth},
      {"ciphertext", flipped(16), kAuth},
      {"tag", flipped(sealed.size() - 1), kAuth},
      {"one byte cut", [&] { return Bytes(sealed.begin(), sealed.end() - 1); }, kAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = OpenFrame(aead_, c.datagram());
    if (c.want_error.empty()) {
      ASSERT_TRUE(frame) << frame.error().message();
      EXPECT_EQ(frame->header(), (FrameHeader{DATA, RoleInitiator, 5, 9, 1}));
      EXPECT_EQ(frame->Payload, Bytes(AsBytes("chunk").begin(), AsBytes("chunk").end()));
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().message(), c.want_error);
    }
  }
  // The cipher's own failure stays the cause of the decrypt error.
  auto foreign = OpenFrame(*other_aead, sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), kAuth);
  ASSERT_NE(foreign.error().cause(), nullptr);
  EXPECT_EQ(foreign.error().cause()->message(), "message authentication failed");
}

TEST_F(FrameTest, EmptyPayloadFrameIsHeaderAndTag) {
  Bytes frame = Seal(CLOSE, RoleInitiator, 0, 0, "");
  ASSERT_EQ(frame.size(), kFrameOverhead);
  auto opened = OpenFrame(aead_, frame);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->Payload.empty());
  EXPECT_EQ(opened->Type, CLOSE);
}

TEST_F(FrameTest, EveryFrameTakesAFreshCounter) {
  Bytes first = Seal(FILE_START, RoleInitiator, 1, 0, "same payload");
  Bytes second = Seal(FILE_START, RoleInitiator, 1, 0, "same payload");
  EXPECT_EQ(counter_.Last(), 2u);
  EXPECT_NE(Bytes(first.begin() + 16, first.end()), Bytes(second.begin() + 16, second.end()));
  auto a = OpenFrame(aead_, first);
  auto b = OpenFrame(aead_, second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->NonceCounter, 1u);
  EXPECT_EQ(b->NonceCounter, 2u);
  EXPECT_EQ(a->Payload, b->Payload);
}

TEST_F(FrameTest, OneContextSealsAndOpensInTurn) {
  // Both directions of a session share the cipher context; a full chunk makes
  // the largest frame.
  Bytes chunk(kChunkSize);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  FrameNonceCounter peer;
  for (uint32_t seq = 0; seq < 4; ++seq) {
    auto data = SealFrame(aead_, DATA, RoleInitiator, 2, seq, counter_, chunk);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), kMaxFrameSize);
    auto sack = SealFrame(aead_, SACK, RoleResponder, 2, seq + 1, peer,
                          EncodeSACK(seq + 1, SACKBitmap{}, 256));
    ASSERT_TRUE(sack);
    auto got_data = OpenFrame(aead_, *data);
    auto got_sack = OpenFrame(aead_, *sack);
    ASSERT_TRUE(got_data && got_sack);
    EXPECT_EQ(got_data->Payload, chunk);
    EXPECT_EQ(DecodeSACK(got_sack->Payload)->Next, seq + 1);
  }
}

TEST_F(FrameTest, NonceCounterNeverRepeats) {
  FrameNonceCounter fresh;
  EXPECT_EQ(fresh.Last(), 0u);
  EXPECT_EQ(*fresh.Next(), 1u);

  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  counter_ = FrameNonceCounter::StartingAfter(kMax - 1);
  Bytes last = Seal(DATA, RoleInitiator, 0, 0, "last");
  auto opened = OpenFrame(aead_, last);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->NonceCounter, kMax);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = SealFrame(aead_, DATA, RoleInitiator, 0, 1, counter_, AsBytes("x"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrNonceCounterExhausted));
    EXPECT_EQ(refused.error().message(), "p2p: nonce counter exhausted");
    EXPECT_EQ(counter_.Last(), kMax);
  }
}

TEST_F(FrameTest, SealRefusesAnInvalidRoleWithoutSpendingACounter) {
  for (uint8_t role : {uint8_t{0}, uint8_t{3}}) {
    auto frame = SealFrame(aead_, DATA, role, 0, 0, counter_, AsBytes("x"));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), role == 0 ? "invalid role 0x00" : "invalid role 0x03");
  }
  EXPECT_EQ(counter_.Last(), 0u);
}

TEST_F(FrameTest, FileGoesOutAsChunksThenFileEnd) {
  struct Case {
    size_t size;
    uint64_t chunks;
    size_t last_chunk;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {1200, 1, 1200}, {2400, 2, 1200}, {2401, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(ChunkCount(content.size()), c.chunks);

    std::vector<Bytes> wire;
    for (uint64_t k = 0; k < c.chunks; ++k) {
      std::string_view chunk = std::string_view(content).substr(k * kChunkSize, kChunkSize);
      wire.push_back(Seal(DATA, RoleInitiator, 4, static_cast<uint32_t>(k), chunk));
    }
    auto end = SealFrame(aead_, FILE_END, RoleInitiator, 4, static_cast<uint32_t>(c.chunks),
                         counter_, EncodeFileEnd(content.size(), Sha256(content)));
    ASSERT_TRUE(end);

    // What a receiver rebuilds from the frames alone.
    std::string received;
    for (const Bytes& datagram : wire) {
      auto f = OpenFrame(aead_, datagram);
      ASSERT_TRUE(f);
      received.append(f->Payload.begin(), f->Payload.end());
      if (f->Seq + 1 == c.chunks) {
        EXPECT_EQ(f->Payload.size(), c.last_chunk);
      }
    }
    auto f = OpenFrame(aead_, *end);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Seq, c.chunks);
    auto info = DecodeFileEnd(f->Payload);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Length, c.size);
    EXPECT_EQ(info->SHA256, Sha256(received));
    EXPECT_EQ(received, content);
  }
}

TEST(FrameHeaderCodec, RoundTripsBigEndian) {
  FrameHeader h{SACK, RoleResponder, 0xBEEF, 0x01020304, 0xFFFFFFFF};
  auto bytes = EncodeFrameHeader(h);
  EXPECT_EQ(HexEncode(bytes),
            "4d525631"
            "13"
            "02"
            "beef"
            "01020304"
            "ffffffff");
  Bytes datagram(bytes.begin(), bytes.end());
  datagram.resize(kFrameOverhead);
  auto parsed = ParseFrameHeader(datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, h);
}

}  // namespace
}  // namespace murvane::p2p
