/*
 * Checks that wrapping and joining keep the original errors reachable. Errors are built with
 * Errorf, Make, Join and Sentinel, then searched with Is, As and IsKind, which walk causes and
 * joined members. Result is covered too, including its refusal of an empty error.
 */
#include "kit/errors.h"

#include <gtest/gtest.h>

#include "kit/result.h"

namespace kit {
namespace {

// Hands its text to the base class, so the inherited Message() prints "code 7" for 7.
struct CodeError : ErrorRep {
  explicit CodeError(int c) : ErrorRep(fmt::format("code {}", c)), code(c) {}
  int code;
};

TEST(ErrorsTest, WrapChainsPrintAndUnwrap) {
  const Error sentinel = Error::New("file already closed");
  Error inner = Errorf("open {} fail: {}", "/tmp/x", sentinel);
  Error outer = Errorf("run {} fail: {}", "tessera", inner);
  EXPECT_EQ(outer.Message(), "run tessera fail: open /tmp/x fail: file already closed");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, Error::New("file already closed")));  // identity, not text
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

TEST(ErrorsTest, AsFindsTypedErrorInChainAndJoin) {
  Error typed = Error::Make<CodeError>(7);
  Error wrapped = Errorf("send fail: {}", typed);
  ASSERT_NE(As<CodeError>(wrapped), nullptr);
  EXPECT_EQ(As<CodeError>(wrapped)->code, 7);
  EXPECT_EQ(As<CodeError>(Error::New("x")), nullptr);

  // The empty error is dropped. The CodeError is the cause of the second member, so As must go
  // through joined_ and then cause_.
  Error joined = Join({Error(), Error::New("a"), wrapped});
  EXPECT_EQ(joined.Message(), "a\nsend fail: code 7");
  EXPECT_NE(As<CodeError>(joined), nullptr);
  EXPECT_FALSE(Join({Error(), Error()}));
  Error single = Error::New("only");
  // Equality compares representations, so Join must return the single member itself and not a new
  // error around it.
  EXPECT_EQ(Join({Error(), single}), single);
}

TEST(ErrorsTest, KindsAndResult) {
  Error k = Error::WithKind(3, "timeout");
  // Errorf leaves the wrapper's own kind at 0; the 3 is found on its cause.
  EXPECT_TRUE(IsKind(Errorf("call fail: {}", k), 3));
  Result<int> good = 5;
  Result<int> bad = Error::New("bad");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad");
  EXPECT_EQ(bad.value_or(9), 9);
}

TEST(ResultDeathTest, EmptyErrorIsAFaultInEveryBuild) {
  // Release builds too: otherwise the result reports failure with no error,
  // and `if (!r) return r.error();` passes "success" up without a value.
  EXPECT_DEATH(
      {
        Result<int> r{Error()};
        (void)r;
      },
      "Result built from an empty error");
}

TEST(ErrorsTest, SentinelsAreSharedByIdentity) {
  static const Error& kGone = Sentinel("gone");
  Error copy = kGone;
  EXPECT_EQ(copy, kGone);
  EXPECT_EQ(copy.Message(), "gone");
  EXPECT_TRUE(Is(Errorf("read fail: {}", copy), kGone));
  EXPECT_FALSE(Is(Error::New("gone"), kGone));
}

}  // namespace
}  // namespace kit
