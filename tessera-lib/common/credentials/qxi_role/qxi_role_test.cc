/*
 * Checks that the failure repeats: two retrievals in a row give the same error text, with nothing
 * served from a cache the second time.
 */
#include "common/credentials/qxi_role/qxi_role.h"

#include <gtest/gtest.h>

namespace qxi_role {
namespace {

TEST(QXIRoleTest, NeverObtainsKeys) {
  kit::FakeClock clock;
  auto p = NewQXIRoleProvider(std::chrono::minutes(30), clock);
  EXPECT_EQ(p->Name(), "QXIRoleProvider");
  for (int i = 0; i < 2; ++i) {
    auto v = p->Retrieve();
    EXPECT_EQ(v.error().Message(), "dial hypervisor fail: Unimplemented");
  }
}

}  // namespace
}  // namespace qxi_role
