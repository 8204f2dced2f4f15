/*
 * Checks the echo guard's timing and eviction against a hand-driven clock, and the content hashes
 * against digests of spelled-out byte strings. The guard tests move time in exact steps to hit
 * both sides of an expiry. The hash tests pin the hashed layout, so a change to a prefix, a
 * separator or a normalising step shows up as a failure.
 */
#include "clipboard/echo_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "clipboard/encodings.h"
#include "clipboard/image_testing.h"
#include "core/crypto.h"

namespace murvane::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::MakeImage;

class EchoGuardTest : public ::testing::Test {
 protected:
  // The guard keeps a reference to the clock, so the clock must be declared first: it is then
  // built before the guard and destroyed after it.
  FakeClock clock;
  EchoGuard guard{EchoGuard::kDefaultTTL, clock};
};

TEST_F(EchoGuardTest, SuppressesForSixSeconds) {
  guard.Suppress("h1");
  // One millisecond short of the ttl. The next step reaches 6000 ms, where expiry equals now and
  // the entry no longer counts.
  clock.Advance(5999ms);
  EXPECT_TRUE(guard.IsSuppressed("h1"));
  EXPECT_TRUE(guard.IsSuppressed("h1"));  // asking does not use it up
  clock.Advance(1ms);
  EXPECT_FALSE(guard.IsSuppressed("h1"));
  EXPECT_FALSE(guard.IsSuppressed("other"));
}

TEST_F(EchoGuardTest, RecordingAgainExtends) {
  guard.Suppress("h1");
  clock.Advance(5s);
  // The second call moves the expiry from 6 s to 5 + 6 = 11 s.
  guard.Suppress("h1");
  clock.Advance(5999ms);  // t + 10.999 s
  EXPECT_TRUE(guard.IsSuppressed("h1"));
  clock.Advance(1ms);  // t + 11 s
  EXPECT_FALSE(guard.IsSuppressed("h1"));
}

TEST_F(EchoGuardTest, EmptyHashIsIgnored) {
  guard.Suppress("");
  EXPECT_FALSE(guard.IsSuppressed(""));
}

TEST_F(EchoGuardTest, SixtyFifthEntryEvictsTheOneExpiringFirst) {
  // The 10 ms steps give every entry its own expiry, so the earliest is unambiguous. The loop
  // spends 640 ms in total, far below the ttl, so only eviction can remove an entry here.
  for (int i = 0; i < 64; ++i) {
    guard.Suppress("h" + std::to_string(i));
    clock.Advance(10ms);
  }
  guard.Suppress("h64");
  EXPECT_FALSE(guard.IsSuppressed("h0"));
  for (int i = 1; i <= 64; ++i) {
    EXPECT_TRUE(guard.IsSuppressed("h" + std::to_string(i))) << i;
  }
  // The table holds 64 again: one more evicts h1, the earliest left.
  guard.Suppress("h65");
  EXPECT_FALSE(guard.IsSuppressed("h1"));
  EXPECT_TRUE(guard.IsSuppressed("h2"));
}

TEST_F(EchoGuardTest, ExpiredEntriesMakeRoomBeforeEviction) {
  for (int i = 0; i < 64; ++i) {
    guard.Suppress("old" + std::to_string(i));
  }
  clock.Advance(3s);
  // The table is full of live entries, so an old one gives way. "fresh" expires at 9 s and
  // therefore outlives the rest, which go at 6 s.
  guard.Suppress("fresh");
  clock.Advance(3s);  // the 64 old ones expire now
  guard.Suppress("new");
  EXPECT_TRUE(guard.IsSuppressed("fresh"));
  EXPECT_TRUE(guard.IsSuppressed("new"));
}

TEST(ContentHashes, TextNormalisesOnlyCRLF) {
  EXPECT_EQ(HashText("a\r\nb"), HashText("a\nb"));
  EXPECT_NE(HashText("a\rb"), HashText("ab"));
  EXPECT_NE(HashText("a\rb"), HashText("a\nb"));
  EXPECT_EQ(HashText("a\r\r\nb"), Sha256Hex("text:a\r\nb"));  // one pass
  EXPECT_EQ(HashText("x"), Sha256Hex("text:x"));
  EXPECT_EQ(HashText("x").size(), 64u);
}

TEST(ContentHashes, FilesAreTrimmedAbsoluteLowerCaseAndOrdered) {
  EXPECT_EQ(HashFiles({"/Data/A.TXT"}), HashFiles({"  /data/a.txt \t"}));
  // Lower-casing must reach beyond ASCII for these two to match.
  EXPECT_EQ(HashFiles({"/Data/Ä.txt"}), HashFiles({"/data/ä.txt"}));
  EXPECT_NE(HashFiles({"/a", "/b"}), HashFiles({"/b", "/a"}));
  EXPECT_EQ(HashFiles({"/a", "  ", "/b"}), HashFiles({"/a", "/b"}));
  EXPECT_EQ(HashFiles({}), Sha256Hex("files:"));
  // The length is given because the literal holds a zero byte: 6 for the prefix, 4 for "/x/z" and
  // 1 for the terminator make 11.
  EXPECT_EQ(HashFiles({"/x/./y/../z"}), Sha256Hex(std::string("files:/x/z\0", 11)));

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(HashFiles({"rel/f"}), HashFiles({std::string(cwd) + "/rel/f"}));
}

TEST(ContentHashes, ImageHashCoversPixelsNotFileBytes) {
  Image opaque = MakeImage(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255});
  std::string want = HashImage(opaque);
  EXPECT_EQ(HashImageBytes(testing::PngOf(opaque)), want);
  EXPECT_EQ(HashImageBytes(testing::BmpOf(opaque, 3)), want);
  EXPECT_EQ(HashImageBytes(testing::BmpOf(opaque, 4)), want);
  EXPECT_EQ(HashImageBytes(testing::LosslessWebpOf(opaque)), want);
  // The bitmap route computes its hash from decoded pixels and must agree with the file route.
  auto via_dib = DecodeDIBToPNGWithHash(EncodeDIB(testing::PngOf(opaque)).value());
  ASSERT_TRUE(via_dib);
  EXPECT_EQ(via_dib->hash, want);

  // Alpha does not enter the hash except that fully transparent is white.
  EXPECT_EQ(HashImage(MakeImage(1, 1, {1, 2, 3, 0})), HashImage(MakeImage(1, 1, {200, 0, 7, 0})));
  EXPECT_EQ(HashImage(MakeImage(1, 1, {1, 2, 3, 0})),
            HashImage(MakeImage(1, 1, {255, 255, 255, 255})));
  EXPECT_EQ(HashImage(MakeImage(1, 1, {1, 2, 3, 4})), HashImage(MakeImage(1, 1, {1, 2, 3, 255})));
  // Same pixels, other shape.
  EXPECT_NE(HashImage(MakeImage(1, 2, {1, 1, 1, 255, 2, 2, 2, 255})),
            HashImage(MakeImage(2, 1, {1, 1, 1, 255, 2, 2, 2, 255})));

  // Spells out the hashed bytes: 4 of prefix, 4 of width, 4 of height and 3 of RGB make 15, with
  // no alpha byte.
  EXPECT_EQ(HashImage(MakeImage(1, 1, {1, 2, 3, 255})),
            Sha256Hex(std::string("img:\x01\0\0\0\x01\0\0\0\x01\x02\x03", 15)));
}

TEST(ContentHashes, ImageBytesThatAreNoImage) {
  Bytes junk = {'n', 'o', 't', 0, 'p', 'n', 'g'};
  EXPECT_EQ(HashImageBytes(junk), Sha256Hex(std::string("imgraw:not\0png", 14)));
  EXPECT_EQ(HashImageBytes({}), "");
  // A PNG signature with broken content is still only bytes.
  Bytes broken = testing::PngHeaderOnly(2, 2);
  // Decoding fails here, so the hash must cover the file's bytes under the other prefix.
  EXPECT_EQ(HashImageBytes(broken),
            Sha256Hex("imgraw:" + std::string(broken.begin(), broken.end())));
}

}  // namespace
}  // namespace murvane::clipboard
