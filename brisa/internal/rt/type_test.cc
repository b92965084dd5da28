#include "brisa/internal/rt/describe.h"

#include <gtest/gtest.h>

namespace common {
struct GetRule {
  kit::Duration Period{std::chrono::seconds(30)};
  bool EnableRetry = false;
  std::string Name;
  std::vector<std::string> Tags;
};
BRISA_DESCRIBE_BEGIN(GetRule, "common.GetRule")
  BRISA_FIELD(Period, R"(config:"period")")
  BRISA_FIELD(EnableRetry, R"(config:"enable_retry")")
  BRISA_FIELD(Name, R"(config:"name" json:"name,omitempty")")
  BRISA_FIELD(Tags, "")
BRISA_DESCRIBE_END()
}  // namespace common

namespace brisa::rt {
namespace {
TEST(TypeOf, Smoke) {
  const TypeRecord* t = TypeOf<common::GetRule>();
  EXPECT_EQ(t->Kind(), Kind::kRecord);
  EXPECT_EQ(t->String(), "common.GetRule");
  ASSERT_EQ(t->NumField(), 4u);
  EXPECT_EQ(t->Field(0).Type->String(), "time.Duration");
  EXPECT_EQ(t->Field(3).Type->String(), "[]string");
}
}  // namespace
}  // namespace brisa::rt
