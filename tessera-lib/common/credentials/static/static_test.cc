/*
 * Checks that the key pair comes back with an empty token and the provider's name, even after a
 * call to Clean.
 */
#include "common/credentials/static/static.h"

#include <gtest/gtest.h>

namespace staticcred {
namespace {

TEST(StaticProviderTest, HandsOutTheKeyPair) {
  auto p = NewStaticProvider("ak", "sk");
  EXPECT_EQ(p->Name(), "StaticProvider");
  p->Clean();  // nothing to forget
  auto v = p->Retrieve();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, credcommon::Value::Keys("ak", "sk", "", "StaticProvider"));
}

}  // namespace
}  // namespace staticcred
