#include "nubivo-sdk/nubivoerr/nubivoerr.h"

#include <gtest/gtest.h>

namespace nubivoerr {
namespace {

TEST(NubivoErrTest, TextForms) {
  kit::Error plain = kit::Error::New("disk gone");
  kit::Error base = New("FailedRead", "unable to read file");
  struct Case {
    const char* name;
    kit::Error err;
    const char* want;
  } cases[] = {
      {"no cause", base, "FailedRead: unable to read file"},
      {"one cause", New("FailedRead", "unable to open file", plain),
       "FailedRead: unable to open file\ncaused by: disk gone"},
      {"two causes", NewBatchError("NoCredentialProviders", "no valid providers in chain", {base, plain}),
       "NoCredentialProviders: no valid providers in chain\ncaused by: FailedRead: unable to read file\ndisk gone"},
      {"request failure", NewRequestFailure(New("Throttled", "slow down"), 429, "rid-1"),
       "Throttled: slow down\n\tstatus code: 429, request id: rid-1"},
      {"request failure with cause", NewRequestFailure(New("Bad", "m", plain), 400, ""),
       "Bad: m\n\tstatus code: 400, request id: \ncaused by: disk gone"},
      {"simple request failure", NewRequestFailure(New("Throttled", "slow down", plain), 429, "rid", true),
       "Throttled"},
      {"sprint with extra only", kit::Error::New(SprintError("C", "M", "x", {})), "C: M\n\tx"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.name;
}

TEST(NubivoErrTest, OriginalErrorRules) {
  kit::Error plain1 = kit::Error::New("p1");
  kit::Error plain2 = kit::Error::New("p2");
  kit::Error sdk1 = New("First", "first message");

  // No cause: none and an empty list.
  // AsError views the value it is given: keep that value alive.
  const kit::Error bare = New("C", "M");
  const Error* none = AsError(bare);
  EXPECT_FALSE(none->OrigErr());
  EXPECT_TRUE(AsBatched(New("C", "M"))->OrigErrs().empty());

  // One cause: that cause.
  EXPECT_EQ(AsError(New("C", "M", plain1))->OrigErr(), plain1);

  // Several, first an SDK error: a batch with its code and message over the rest.
  kit::Error orig = AsError(NewBatchError("C", "M", {sdk1, plain2}))->OrigErr();
  ASSERT_NE(AsBatched(orig), nullptr);
  EXPECT_EQ(AsError(orig)->Code(), "First");
  EXPECT_EQ(AsError(orig)->Message(), "first message");
  ASSERT_EQ(AsBatched(orig)->OrigErrs().size(), 1u);
  EXPECT_EQ(AsBatched(orig)->OrigErrs()[0], plain2);

  // Several plain ones: the fixed batch code and message over all.
  orig = AsError(NewBatchError("C", "M", {plain1, plain2}))->OrigErr();
  EXPECT_EQ(AsError(orig)->Code(), "BatchedErrors");
  EXPECT_EQ(AsError(orig)->Message(), "multiple errors occurred");
  EXPECT_EQ(AsBatched(orig)->OrigErrs().size(), 2u);

  // A request failure over a plain New error: exactly one entry, none when
  // the wrapped error has no cause; over a batch, the batch's causes.
  kit::Error rf = NewRequestFailure(New("C", "M"), 500, "r");
  ASSERT_NE(AsRequestFailure(rf), nullptr);
  auto errs = AsRequestFailure(rf)->OrigErrs();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(AsRequestFailure(NewRequestFailure(NewBatchError("C", "M", {plain1, plain2}), 500, "r"))->OrigErrs().size(),
            2u);
  EXPECT_EQ(AsRequestFailure(rf)->StatusCode(), 500);
  EXPECT_EQ(AsRequestFailure(rf)->RequestID(), "r");
  EXPECT_EQ(AsRequestFailure(rf)->Code(), "C");

  // Causes stay reachable through the kit chain.
  EXPECT_TRUE(kit::Is(NewBatchError("C", "M", {plain1, plain2}), plain2));
  EXPECT_TRUE(kit::Is(NewRequestFailure(New("C", "M", plain1), 500, "r"), plain1));
  EXPECT_EQ(AsError(plain1), nullptr);
}

TEST(NubivoErrTest, CodeAndMessageOfAnyError) {
  kit::Error sdk = NewRequestFailure(New("Throttled", "slow down"), 429, "req-1");
  EXPECT_EQ(CodeOf(sdk), "Throttled");
  EXPECT_EQ(MessageOf(sdk), "slow down");
  kit::Error plain = kit::Error::New("disk full");
  EXPECT_EQ(CodeOf(plain), "");
  EXPECT_EQ(MessageOf(plain), "disk full");
}

}  // namespace
}  // namespace nubivoerr
