#include "p2p/frame_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/encoding.h"

namespace murvane::p2p {
namespace {

constexpr std::string_view kToken = "vectorToken-0123456789abcdefghij";
constexpr std::string_view kSessionID = "p2p_0011223344556677";

TEST(SessionID, EightRandomBytesAsHex) {
  std::string a = generateSessionID();
  std::string b = generateSessionID();
  ASSERT_TRUE(a.starts_with("p2p_"));
  EXPECT_TRUE(IsLowerHex(a.substr(4), 16)) << a;
  EXPECT_NE(a, b);

  SetRandomSourceForTesting([](std::span<uint8_t> out) -> Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return Ok();
  });
  std::string fixed = generateSessionID();
  SetRandomSourceForTesting(nullptr);
  EXPECT_EQ(fixed, "p2p_a0a1a2a3a4a5a6a7");
}

TEST(SessionID, FallsBackToTheClockWhenRandomFails) {
  SetRandomSourceForTesting([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
  FakeClock clock;  // 1700000000 s after the epoch
  std::string from_fake = generateSessionID(clock);
  std::string from_system = generateSessionID();
  SetRandomSourceForTesting(nullptr);

  EXPECT_EQ(from_fake, "p2p_17979cfe362a0000");
  ASSERT_TRUE(from_system.starts_with("p2p_"));
  std::string digits = from_system.substr(4);
  EXPECT_FALSE(digits.empty());
  EXPECT_NE(digits.front(), '0');
  EXPECT_TRUE(IsLowerHex(digits, digits.size())) << from_system;
}

TEST(SessionKey, DependsOnTokenAndSessionID) {
  SessionKey key = DeriveSessionKey(kToken, kSessionID);
  EXPECT_EQ(key, Sha256(std::string("murvane-p2p-key-v1:") + std::string(kToken) + ":" +
                        std::string(kSessionID)));
  EXPECT_NE(key, DeriveSessionKey("otherToken", kSessionID));
  EXPECT_NE(key, DeriveSessionKey(kToken, "p2p_0011223344556678"));
}

TEST(PunchPacket, VerificationCases) {
  const SessionKey key = DeriveSessionKey(kToken, kSessionID);
  const PunchPacket probe = BuildPunchPacket(key, kSessionID, PUNCH_PROBE, RoleResponder);
  const Bytes good(probe.begin(), probe.end());

  struct Case {
    std::string name;
    std::function<Bytes()> datagram;
    PunchCheck want;
  };
  auto with = [&](size_t at, uint8_t value) {
    return [&good, at, value] {
      Bytes b = good;
      b[at] = value;
      return b;
    };
  };
  auto built = [&](std::string_view session, const SessionKey& k, uint8_t kind, uint8_t role) {
    auto p = BuildPunchPacket(k, session, kind, role);
    return [p] { return Bytes(p.begin(), p.end()); };
  };
  const PunchCheck kInvalid{0, 0, false};
  const Case cases[] = {
      {"as built", [&] { return good; }, {PUNCH_PROBE, RoleResponder, true}},
      {"ack of the same side",
       built(kSessionID, key, PUNCH_ACK, RoleResponder),
       {PUNCH_ACK, RoleResponder, true}},
      // The kind is not covered by the MAC.
      {"kind changed to ack", with(4, PUNCH_ACK), {PUNCH_ACK, RoleResponder, true}},
      {"role changed", with(5, RoleInitiator), kInvalid},
      {"21 bytes", [&] { return Bytes(good.begin(), good.end() - 1); }, kInvalid},
      {"23 bytes",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       },
       kInvalid},
      {"kind 0", with(4, 0), kInvalid},
      {"kind 3", with(4, 3), kInvalid},
      {"role 0", with(5, 0), kInvalid},
      {"role 3", with(5, 3), kInvalid},
      {"bad magic", with(0, 'm'), kInvalid},
      {"last MAC byte", with(21, static_cast<uint8_t>(good[21] ^ 0x80)), kInvalid},
      {"another session", built("p2p_0011223344556678", key, PUNCH_PROBE, RoleResponder), kInvalid},
      {"another key",
       built(kSessionID, DeriveSessionKey("x", kSessionID), PUNCH_PROBE, RoleResponder), kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PunchCheck got = VerifyPunchPacket(key, kSessionID, c.datagram());
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.role, c.want.role);
  }
}

}  // namespace
}  // namespace murvane::p2p
