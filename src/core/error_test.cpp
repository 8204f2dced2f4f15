/*
 * Checks that messages and identities survive wrapping, joining and copying, and that a Result
 * hands back the error it was failed with. Two file-level sentinels serve as the identities to be
 * found or missed.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace murvane {
namespace {

const Error ErrA = Error::Sentinel("a failed");
const Error ErrB = Error::Sentinel("b failed");

TEST(Error, WrapPrefixesContextAndKeepsIdentity) {
  Error e = Error::Wrap("load config", Error::Wrap("read", ErrA));
  EXPECT_EQ(e.message(), "load config: read: a failed");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrB));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "read: a failed");
}

TEST(Error, WithCauseKeepsAFreeFormMessage) {
  Error e = Error::WithCause("parse config /x: bad", ErrB);
  EXPECT_EQ(e.message(), "parse config /x: bad");
  EXPECT_TRUE(e.Is(ErrB));
}

TEST(Error, JoinMatchesEitherCause) {
  Error e = Error::Join(Error::Wrap("first", ErrA), ErrB);
  EXPECT_EQ(e.message(), "first: a failed\nb failed");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_TRUE(e.Is(ErrB));
}

TEST(Error, PlainErrorsAreNotSentinelsOfEachOther) {
  Error x("same text");
  Error y("same text");
  // Equal text is no match: x and y own different nodes and neither carries an identity.
  EXPECT_FALSE(x.Is(y));
  EXPECT_TRUE(x.Is(x));
  // A copy shares the node of ErrA and with it the identity.
  Error copy = ErrA;
  EXPECT_TRUE(copy.Is(ErrA));
}

TEST(Result, FailCarriesTheError) {
  Result<int> r = Fail(ErrA);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrA));
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace murvane
