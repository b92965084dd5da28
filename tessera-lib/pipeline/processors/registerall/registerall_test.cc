#include "pipeline/processors/registerall/registerall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/logp.h"
#include "pipeline/processors/registry.h"
#include "testsupport/vars_env.h"

namespace registerall {
namespace {

// Every processor name a configuration may use is known after RegisterAll,
// and a second call registers nothing twice (which would be a fatal stop).
TEST(RegisterAllTest, EveryNameIsKnownOnce) {
  RegisterAll();
  RegisterAll();
  const std::vector<std::string> names = {"add_fields",  "add_kvs",      "delimiter", "desensitize",  "drop_fields",
                                          "drop_log",    "fullregex",    "geoip",     "json",         "json_extract",
                                          "keep_fields", "kms_encrypt",  "kv",        "rate_limiter", "rename",
                                          "replace",     "split_select", "strp_time", "url_parse"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto tree = config::NewConfigFrom("{}");
    ASSERT_TRUE(tree.ok());
    auto p = processors::Load(name, **tree, {});
    // An empty configuration may be refused by the processor's own checks,
    // but never as an unknown name.
    if (!p) {
      EXPECT_EQ(p.error().Message().find("unregistered"), std::string::npos) << p.error().Message();
    }
  }
  auto tree = config::NewConfigFrom("{}");
  ASSERT_TRUE(tree.ok());
  auto unknown = processors::Load("no_such_processor", **tree, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "processor 'no_such_processor' unregistered");
}

// The metric processors are known in their own registry.
TEST(RegisterAllTest, MetricProcessorsAreKnown) {
  RegisterAll();
  auto tree = config::NewConfigFrom(R"({value: "env#$#{{prod}}"})");
  ASSERT_TRUE(tree.ok());
  testsupport::VarsEnv env;
  auto p = processors::LoadMetric("processor_appender", **tree, logp::Logger(), env);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->String(), "processor_appender=[fields={false env#$#{{prod}}}]");
  auto record = processors::Load("processor_appender", **tree, {});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().Message(), "processor 'processor_appender' unregistered");
}

}  // namespace
}  // namespace registerall
