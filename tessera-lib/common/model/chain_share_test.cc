/*
 * Covers what ChainShare::Get promises: one make per type and key, failures that are not kept, and
 * a single make for concurrent callers. Runs are counted by a counter inside the callable or by
 * makes(), which includes failed ones.
 */
#include "common/model/chain_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kit/tasks.h"

namespace model {
namespace {

using Text = std::shared_ptr<const std::string>;

kit::Result<Text> MakeText(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEST(ChainShareTest, AValueIsMadeOncePerTypeAndKey) {
  ChainShare share;
  int calls = 0;
  auto make = [&](std::string text) {
    // The text is captured by value because the parameter is gone once the outer lambda returns.
    return [&, text] {
      ++calls;
      return MakeText(text);
    };
  };
  auto a = share.Get<std::string>("k", make("a"));
  ASSERT_TRUE(a.ok());
  auto again = share.Get<std::string>("k", make("other"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *a);  // the same object, the second make never ran
  EXPECT_EQ(**again, "a");
  EXPECT_EQ(calls, 1);

  // Another key, or another type under the same key, is a value of its own.
  auto b = share.Get<std::string>("k2", make("b"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(**b, "b");
  auto n = share.Get<int>("k", [] { return kit::Result<std::shared_ptr<const int>>(std::make_shared<const int>(7)); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(**n, 7);
  // The string under k, the string under k2 and the int under k; the repeated ask added none.
  EXPECT_EQ(share.makes(), 3);
}

TEST(ChainShareTest, AFailedMakeIsForgotten) {
  ChainShare share;
  auto failed = share.Get<std::string>("k", [] { return kit::Result<Text>(kit::Error::New("service down")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "service down");
  auto null = share.Get<std::string>("k", [] { return kit::Result<Text>(Text()); });
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().Message(), "no value made");
  auto made = share.Get<std::string>("k", [] { return MakeText("up"); });
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(**made, "up");
  // The error, the null value and the good value each count as one make.
  EXPECT_EQ(share.makes(), 3);
}

TEST(ChainShareTest, CallersAtOnceGetOneMake) {
  ChainShare share;
  std::atomic<int> calls{0};
  // Each task writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<Text> got(32);
  std::vector<kit::Task> tasks;
  for (size_t i = 0; i < got.size(); ++i) {
    tasks.push_back(kit::Go("chain_share_test/get", [&, i] {
      auto r = share.Get<std::string>("k", [&] {
        ++calls;
        return MakeText("v");
      });
      if (r.ok()) got[i] = *r;
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  EXPECT_EQ(calls.load(), 1);
  for (const Text& t : got) EXPECT_EQ(t, got[0]);
  // Had every Get failed, all entries would be null and equal, and the loop above would still
  // pass.
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(*got[0], "v");
}

}  // namespace
}  // namespace model
