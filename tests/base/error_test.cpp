/*
 * Tests the error type and Result. Is walks the cause chain and compares identity, not text. Wrap
 * and Context keep the wrapped error as the cause, codes survive wrapping, and a Result holds
 * either a value or a failing error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Three layers of Wrap sit around one sentinel, and Is still finds it three causes down.
TEST(Error, ChainWalkFindsSentinelThroughWrappings) {
  const Error sentinel = Error::New("missing");
  Error e = Error::Wrap("missing: model x not found", sentinel);
  e = Error::Wrap("a.wav: " + e.text(), e);
  e = Error::Wrap("outer: " + e.text(), e);
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_EQ(e.text(), "outer: a.wav: missing: model x not found");
  EXPECT_EQ(e.cause().cause().cause(), sentinel);
  // Same words are not the same error.
  EXPECT_FALSE(e.Is(Error::New("missing")));
  EXPECT_FALSE(Error::New("missing").Is(sentinel));
  // A default Error is ok and matches nothing in either direction, so ok errors are never treated
  // as sentinels.
  EXPECT_FALSE(e.Is(Error()));
  EXPECT_FALSE(Error().Is(sentinel));
}

TEST(Error, ContextJoinsAndKeepsTheCause) {
  const Error sentinel = Error::New("unsupported audio format");
  const Error e = Error::Context("y", Error::Context("x", sentinel));
  EXPECT_EQ(e.text(), "y: x: unsupported audio format");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_EQ(e.cause().cause(), sentinel);
  // Context around an ok Error has no ": " suffix and leaves the cause ok.
  const Error plain = Error::Context("just context", Error());
  EXPECT_EQ(plain.text(), "just context");
  EXPECT_TRUE(plain.cause().ok());
}

TEST(Error, OkAndCodes) {
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().text(), "");
  Error coded = Error::WithCode("access denied", 5);
  EXPECT_FALSE(coded.ok());
  EXPECT_EQ(coded.code(), 5);
  // The code is read through cause(), which returns the wrapped error unchanged.
  EXPECT_EQ(Error::Wrap("x", coded).cause().code(), 5);
  EXPECT_TRUE(Error::Wrap("plain", Error()).cause().ok());
}

TEST(Result, ValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
  // A Result built from an ok Error still fails ok(), so a Result with no value is never mistaken
  // for success.
  Result<int> misuse = Error();
  EXPECT_FALSE(misuse.ok());
}

}  // namespace
}  // namespace base
