/*
 * Checks that the provider returns a ready value equal to one built directly, even after Clean,
 * and that an empty identity fails.
 */
#include "common/credentials/anonymous/anonymous.h"

#include <gtest/gtest.h>

namespace anonymous {
namespace {

TEST(AnonymousProviderTest, HandsOutTheIdentity) {
  auto p = NewAnonymousProvider("12@tok");
  EXPECT_EQ(p->Name(), "AnonymousProvider");
  p->Clean();  // nothing to forget
  auto v = p->Retrieve();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, credcommon::Value::Anonymous("12@tok", "AnonymousProvider"));
  EXPECT_TRUE(v->IsReady());
}

TEST(AnonymousProviderTest, EmptyIdentityIsNotConfigured) {
  auto v = NewAnonymousProvider("")->Retrieve();
  // The empty string is accepted at construction; the failure shows only when Retrieve is called.
  EXPECT_TRUE(kit::Is(v.error(), credcommon::ErrNotConfigured));
  EXPECT_EQ(v.error().Message(), "credentials is not configured");
}

}  // namespace
}  // namespace anonymous
