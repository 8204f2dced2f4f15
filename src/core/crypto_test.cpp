/*
 * Checks the crypto functions and the hex and Base64 encodings against known answers and with
 * input they have to refuse. Round trips show that opening undoes sealing and that decoding undoes
 * encoding. One test swaps the random source, which the whole process shares, and has to put it
 * back.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

namespace murvane {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(HexEncode(h.Finish()), Sha256Hex("abc"));
}

TEST(Crypto, AClonedHasherGoesOnOnItsOwn) {
  Sha256Hasher h;
  h.Update("ab");
  auto clone = h.Clone();
  // Updates of both hashers are interleaved before either finishes, so state shared between them
  // would spoil the digests.
  clone->Update("c");
  h.Update("x");
  EXPECT_EQ(HexEncode(clone->Finish()), Sha256Hex("abc"));
  EXPECT_EQ(HexEncode(h.Finish()), Sha256Hex("abx"));
}

TEST(Crypto, HmacSha256KnownAnswer) {
  // The second test vector of RFC 4231.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  EXPECT_FALSE(ConstantTimeEquals("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEquals("token", "token1"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(Crypto, RandomSourceCanFail) {
  auto hex = RandomHex(16);
  ASSERT_TRUE(hex);
  EXPECT_TRUE(IsLowerHex(*hex, 32));
  SetRandomSourceForTesting([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
  auto failed = RandomHex(16);
  // Restored before the assertions: a failing ASSERT_FALSE leaves the test at once and would pass
  // the broken source on to later tests.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(Crypto, AesGcmKnownAnswersAndTampering) {
  // The zero key and nonce vectors of the GCM definition (its test cases 13
  // and 14).
  Bytes key(32, 0), nonce(12, 0), block(16, 0);
  auto empty = AesGcmSeal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  // Without plaintext the output is the tag alone, 16 bytes or 32 digits; the block below gives 16
  // + 16 = 32 bytes.
  EXPECT_EQ(HexEncode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto sealed = AesGcmSeal(key, nonce, {}, block);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  auto aad = AsBytes("MVS1");
  auto with_aad = AesGcmSeal(key, nonce, aad, AsBytes("hello"));
  ASSERT_TRUE(with_aad);
  auto opened = AesGcmOpen(key, nonce, aad, *with_aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
  // The sealed "hello" has 5 + 16 = 21 bytes, so the flips hit the ciphertext at 0 to 4 and the
  // tag at 5 to 20.
  for (size_t i = 0; i < with_aad->size(); ++i) {
    Bytes bad = *with_aad;
    bad[i] ^= 1;
    EXPECT_FALSE(AesGcmOpen(key, nonce, aad, bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE(AesGcmOpen(key, nonce, AsBytes("MVS2"), *with_aad));
  Bytes other_key(32, 1);
  EXPECT_FALSE(AesGcmOpen(other_key, nonce, aad, *with_aad));
  EXPECT_FALSE(AesGcmOpen(key, nonce, aad, Bytes(15, 0)));
  EXPECT_FALSE(AesGcmSeal(Bytes(31, 0), nonce, aad, block));
}

TEST(Encoding, HexRoundTripAndErrors) {
  Bytes data = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(data), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), data);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // The length of 6 matches, so it is the upper-case letters that are refused.
  EXPECT_FALSE(IsLowerHex("00ABff", 6));
}

TEST(Encoding, Base64Forms) {
  // Inputs of 1, 2 and 3 bytes cover two, one and no padding characters. The last row splits into
  // the 6-bit values 62, 63, 62, 63, the two where the alphabets differ.
  struct Case {
    std::string raw, std_form, url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.raw)), c.std_form);
    EXPECT_EQ(Base64UrlEncode(AsBytes(c.raw)), c.url_form);
    auto back = Base64UrlDecode(c.url_form);
    ASSERT_TRUE(back) << c.url_form;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
    auto std_back = Base64Decode(c.std_form);
    ASSERT_TRUE(std_back) << c.std_form;
    EXPECT_EQ(std::string(std_back->begin(), std_back->end()), c.raw);
  }
  EXPECT_FALSE(Base64UrlDecode("Zg=="));  // padding is not part of the URL form
  EXPECT_FALSE(Base64UrlDecode("+/+/"));
  EXPECT_FALSE(Base64UrlDecode("Z"));
  // Eight characters pass the length check, so it is the '!' that is refused; in the next line the
  // '=' stands too early.
  EXPECT_FALSE(Base64Decode("Zm9v!A=="));
  EXPECT_FALSE(Base64Decode("Z=9v"));
}

}  // namespace
}  // namespace murvane
