/*
 * Checks the credential cache, the static and chain providers and the expiry record without any
 * real key source. CountingProvider numbers the keys it hands out, so a key's number shows which
 * retrieval produced it and whether the cache answered by itself. FailingProvider fills the chain
 * with known errors. Expiry is driven by flags or by a replaced clock, so no test waits for time
 * to pass.
 */
#include "nubivo-sdk/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace sdkcredentials {
namespace {

// Hands out numbered keys; valid until told otherwise.
class CountingProvider : public Provider, public Expirer {
 public:
  kit::Result<Value> Retrieve() override {
    // Failed calls use up a number too, so the key after one success and two failures is AK4.
    int n = ++retrieves;
    if (fail) return kit::Error::New("provider down");
    // A successful retrieval makes the keys valid again; otherwise each following Get would
    // retrieve once more.
    expired = false;
    return Value{"AK" + std::to_string(n), "SK", "", "Counting"};
  }
  bool IsExpired() override { return expired.load(); }
  kit::WallTime ExpiresAt() const override { return kit::WallTime(std::chrono::seconds(100)); }

  // Atomic because IsExpired runs under the cache's shared lock on several threads at once, and
  // the test reads the counter directly. The plain fail flag is changed only between calls in a
  // single-threaded test.
  std::atomic<int> retrieves{0};
  std::atomic<bool> expired{false};
  bool fail = false;
};

// Reports its own text as the error, so the order in which a chain collects failures can be seen.
class FailingProvider : public Provider {
 public:
  explicit FailingProvider(std::string text) : text_(std::move(text)) {}
  kit::Result<Value> Retrieve() override { return kit::Error::New(text_); }
  bool IsExpired() override { return true; }

 private:
  std::string text_;
};

TEST(CredentialsTest, ConcurrentCallersCauseOneRetrieve) {
  auto p = std::make_shared<CountingProvider>();
  Credentials c(p);
  constexpr int kCallers = 8;
  // Lets the threads go together, so that several are likely to find the cache empty at once. The
  // first to get the write lock retrieves; the others test again under it and take AK1.
  std::latch go(kCallers);
  std::vector<std::thread> threads;
  std::vector<std::string> keys(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto v = c.Get();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed.
      keys[i] = v ? v->AccessKeyID : v.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p->retrieves.load(), 1);
  for (const auto& k : keys) EXPECT_EQ(k, "AK1");
}

TEST(CredentialsTest, ExpireAndProviderExpiry) {
  auto p = std::make_shared<CountingProvider>();
  Credentials c(p);
  EXPECT_TRUE(c.IsExpired());
  EXPECT_EQ(*c.ExpiresAt(), kit::WallTime{});  // refresh forced
  EXPECT_EQ(c.Get()->AccessKeyID, "AK1");
  EXPECT_FALSE(c.IsExpired());
  EXPECT_EQ(*c.ExpiresAt(), kit::WallTime(std::chrono::seconds(100)));
  EXPECT_EQ(c.Get()->AccessKeyID, "AK1");  // cached
  c.Expire();
  EXPECT_TRUE(c.IsExpired());
  EXPECT_EQ(*c.ExpiresAt(), kit::WallTime{});
  EXPECT_EQ(c.Get()->AccessKeyID, "AK2");
  // Set behind the cache's back: the forced-refresh flag is off, so only the provider's answer can
  // trigger AK3.
  p->expired = true;  // the provider's own expiry
  EXPECT_EQ(c.Get()->AccessKeyID, "AK3");
}

TEST(CredentialsTest, FailedRefreshIsRetriedAndNotHandedOut) {
  auto p = std::make_shared<CountingProvider>();
  Credentials c(p);
  ASSERT_TRUE(c.Get());
  c.Expire();
  p->fail = true;
  EXPECT_EQ(c.Get().error().Message(), "provider down");
  EXPECT_EQ(c.Get().error().Message(), "provider down");
  // One success and two failures. The cached AK1 was not returned in between, although the cache
  // still holds it.
  EXPECT_EQ(p->retrieves.load(), 3);
  p->fail = false;
  EXPECT_EQ(c.Get()->AccessKeyID, "AK4");
  auto b = c.GetBase("r1", "sts");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (base::Credentials{"AK4", "SK", "sts", "r1", ""}));
}

TEST(CredentialsTest, ExpiresAtNeedsAnExpirer) {
  Credentials c(std::make_shared<StaticProvider>(Value{"a", "b", "", ""}));
  // Needed first because the message takes the provider's name from the cached keys, which are
  // empty until a Get succeeds.
  ASSERT_TRUE(c.Get());
  auto at = c.ExpiresAt();
  ASSERT_FALSE(at);
  EXPECT_EQ(nubivoerr::AsError(at.error())->Code(), "ProviderNotExpirer");
  EXPECT_EQ(nubivoerr::AsError(at.error())->Message(), "provider StaticProvider does not support ExpiresAt()");
}

TEST(StaticProviderTest, EmptyKeysAndName) {
  struct Case {
    Value in;
    const char* want_error;  // nullptr: success
    const char* want_name;
  } cases[] = {
      {{"a", "b", "", ""}, nullptr, "StaticProvider"},
      {{"a", "b", "", "Mine"}, nullptr, "Mine"},
      {{"", "b", "", ""}, "EmptyStaticCreds: static credentials are empty", ""},
      {{"a", "", "", ""}, "EmptyStaticCreds: static credentials are empty", ""},
  };
  for (const auto& c : cases) {
    StaticProvider p(c.in);
    auto v = p.Retrieve();
    if (c.want_error) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(kit::Is(v.error(), ErrEmptyStaticCreds));
      EXPECT_EQ(v.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->ProviderName, c.want_name);
      // The default name is written into the provider's own record, not just into the returned
      // keys.
      EXPECT_EQ(p.Value.ProviderName, c.want_name);
    }
    EXPECT_FALSE(p.IsExpired());
  }
  EXPECT_FALSE(EmptyCredentials()->Get());
}

TEST(ChainProviderTest, ErrorsInBothVerbosities) {
  for (bool verbose : {false, true}) {
    ChainProvider chain;
    chain.VerboseErrors = verbose;
    chain.Providers = {std::make_shared<FailingProvider>("first failed"),
                       std::make_shared<FailingProvider>("second failed")};
    auto v = chain.Retrieve();
    ASSERT_FALSE(v);
    const auto* e = nubivoerr::AsError(v.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "NoCredentialProviders");
    if (!verbose) {
      EXPECT_TRUE(kit::Is(v.error(), ErrNoCredentialProviders));
      EXPECT_NE(e->Message().find("CredentialsChainVerboseErrors"), std::string::npos);
    } else {
      EXPECT_EQ(v.error().Message(),
                "NoCredentialProviders: no valid providers in chain\ncaused by: first failed\nsecond failed");
      EXPECT_EQ(nubivoerr::AsBatched(v.error())->OrigErrs().size(), 2u);
    }
    // A chain in which no provider succeeded remembers none and so counts as expired, which makes
    // a cache ask it again.
    EXPECT_TRUE(chain.IsExpired());
  }
  ChainProvider empty;
  empty.VerboseErrors = true;
  auto v = empty.Retrieve();
  ASSERT_FALSE(v);
  // With no providers there are no causes, and the "caused by" part is left out.
  EXPECT_EQ(v.error().Message(), "NoCredentialProviders: no valid providers in chain");
}

TEST(ChainProviderTest, FollowsTheProviderThatSucceeded) {
  auto good = std::make_shared<CountingProvider>();
  ChainProvider chain;
  chain.Providers = {std::make_shared<FailingProvider>("no"), good};
  EXPECT_TRUE(chain.IsExpired());
  ASSERT_EQ(chain.Retrieve()->AccessKeyID, "AK1");
  EXPECT_FALSE(chain.IsExpired());
  // The chain keeps no expiry of its own; it asks the provider that succeeded, so the change shows
  // at once.
  good->expired = true;
  EXPECT_TRUE(chain.IsExpired());
}

TEST(ExpiryTest, WindowAndBoundary) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  kit::WallTime t(seconds(10000));
  kit::WallTime now = t;
  Expiry e;
  e.CurrentTime = [&] { return now; };
  struct Case {
    kit::Duration window;
    kit::WallTime want;
  } cases[] = {{kit::Duration(0), t}, {-minutes(1), t}, {minutes(5), t - minutes(5)}};
  for (const auto& c : cases) {
    e.SetExpiration(t, c.window);
    EXPECT_EQ(e.ExpiresAt(), c.want);
  }
  e.SetExpiration(t, kit::Duration(0));
  EXPECT_FALSE(e.IsExpired());  // exactly at the expiration
  // The clock hook reads this variable by reference, so changing it moves the time that Expiry
  // sees.
  now = t + seconds(1);
  EXPECT_TRUE(e.IsExpired());
}

}  // namespace
}  // namespace sdkcredentials
