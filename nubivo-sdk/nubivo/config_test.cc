/*
 * Checks how configurations are merged and copied, and the helpers around them: log-level tests,
 * error texts, the interruptible sleep and the default logger's line. Each test builds its own
 * values, so the tests can run in any order. A fake clock and a string stream take the place of
 * real time and standard output, which keeps the expected results exact.
 */
#include "nubivo-sdk/nubivo/config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nubivo {
namespace {

TEST(ConfigTest, MergeInTakesOnlySetFields) {
  Config dst;
  // The interceptor is added only so that the merge has something to clear.
  dst.WithRegion("r0").WithEndpoint("e0").WithMaxRetries(5).AddInterceptor({});
  Config src;
  src.WithRegion("r1").WithLogSensitives({});
  dst.MergeIn({&src, nullptr});
  EXPECT_EQ(dst.Region, "r1");
  EXPECT_EQ(dst.Endpoint, "e0");
  EXPECT_EQ(dst.MaxRetries, 5);
  // An empty list that was given counts as set.
  ASSERT_TRUE(dst.LogSensitives);
  EXPECT_TRUE(dst.LogSensitives->empty());
  // Interceptors always follow the source, also when it has none.
  EXPECT_TRUE(dst.Interceptors.empty());
}

TEST(ConfigTest, MergeSharesReferencesAndHooks) {
  auto creds = sdkcredentials::NewStaticCredentials("a", "b");
  int calls = 0;
  Config src;
  // The hook captures calls by reference, so the copy held by dst counts in the same variable: one
  // call through dst gives 1.
  src.WithCredentials(creds).WithSleepDelay([&](kit::Duration) { ++calls; });
  // The merge carries the std::any over even when it holds a string.
  src.Retryer = std::string("not a policy");
  Config dst;
  dst.MergeIn({&src});
  EXPECT_EQ(dst.Credentials, creds);
  ASSERT_TRUE(dst.SleepDelay);
  dst.SleepDelay(kit::Duration(0));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(dst.Retryer.has_value());
  EXPECT_FALSE(dst.ExtendHttpRequest);
}

TEST(ConfigTest, Copy) {
  Config a;
  a.WithRegion("ra").WithEndpoint("ea").WithDisableSSL(true).WithBootstrapRegion({"x"});
  Config plain = a.Copy();
  plain.WithRegion("changed");
  EXPECT_EQ(a.Region, "ra");
  EXPECT_EQ(plain.Endpoint, "ea");
  EXPECT_EQ(plain.BootstrapRegion, (std::set<std::string>{"x"}));

  Config b;
  b.WithRegion("rb").WithUseDualStack(true);
  Config c = a.Copy({&b});
  EXPECT_EQ(c.Region, "rb");  // the later configuration wins
  EXPECT_EQ(c.Endpoint, "ea");
  EXPECT_EQ(c.DisableSSL, true);
  EXPECT_EQ(c.UseDualStack, true);
  EXPECT_FALSE(b.Endpoint);  // sources unchanged
}

TEST(ConfigTest, WithAkSkEmptyKeysFailsAtFirstGet) {
  Config c;
  c.WithAkSk("", "");
  ASSERT_TRUE(c.Credentials);
  // WithAkSk itself reports nothing; the error appears when the credentials are fetched.
  auto v = c.Credentials->Get();
  ASSERT_FALSE(v);
  EXPECT_TRUE(kit::Is(v.error(), sdkcredentials::ErrEmptyStaticCreds));
}

TEST(ConfigTest, LogLevels) {
  // Matches compares bits, AtLeast compares numbers. In the last case 0x1008 & 0x1004 is 0x1000,
  // not 0x1004, so the match fails, yet 0x1008 >= 0x1004 holds.
  struct Case {
    std::optional<LogLevelType> level;
    LogLevelType v;
    bool matches, at_least;
  } cases[] = {
      {std::nullopt, kLogDebug, false, false},
      {std::nullopt, 0, true, true},
      {kLogDebugWithHTTPBody, kLogDebug, true, true},
      {kLogDebug, kLogDebugWithHTTPBody, false, false},
      {kLogDebugWithRequestErrors, kLogDebugWithRequestRetries, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.level, c.v), c.matches) << c.v;
    EXPECT_EQ(AtLeast(c.level, c.v), c.at_least) << c.v;
  }
}

TEST(ConfigTest, ErrorValues) {
  EXPECT_EQ(ErrMissingRegion.Message(), "MissingRegion: could not find region configuration");
  EXPECT_EQ(ErrMissingEndpoint.Message(), "MissingEndpoint: 'Endpoint' configuration is required for this service");
}

TEST(ConfigTest, SleepWithContext) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  // The fake clock is not advanced, so only the context, already canceled, can end the one-minute
  // wait.
  kit::FakeClock clock;
  EXPECT_EQ(SleepWithContext(ctx, std::chrono::minutes(1), clock), kit::ErrCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ConfigTest, DefaultLoggerWritesOneLine) {
  std::ostringstream out;
  DefaultLogger l(out);
  Log(l, "a", 1, "b c");
  std::string s = out.str();
  ASSERT_EQ(s.back(), '\n');
  // The prefix is 10 characters of date, 8 of time and 2 blanks, so the values start at index 20.
  EXPECT_EQ(s.substr(20), "a 1 b c\n");  // after "yyyy/mm/dd hh:mm:ss "
}

}  // namespace
}  // namespace nubivo
