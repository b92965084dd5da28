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
// and filling a second registry registers nothing twice (which would be a
// fatal stop) and leaves the first as it was.
TEST(RegisterAllTest, EveryNameIsKnownOnce) {
  processors::Registry first, registry;
  RegisterAll(first);
  RegisterAll(registry);
  const std::vector<std::string> names = {"add_fields",  "add_kvs",      "delimiter", "desensitize",  "drop_fields",
                                          "drop_log",    "fullregex",    "geoip",     "json",         "json_extract",
                                          "keep_fields", "kms_encrypt",  "kv",        "rate_limiter", "rename",
                                          "replace",     "split_select", "strp_time", "url_parse"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto tree = config::NewConfigFrom("{}");
    ASSERT_TRUE(tree.ok());
    // An empty configuration may be refused by the processor's own checks,
    // but never as an unknown name.
    for (const processors::Registry* r : {&first, &registry}) {
      auto p = r->Load(name, **tree, {});
      if (!p) {
        EXPECT_EQ(p.error().Message().find("unregistered"), std::string::npos) << p.error().Message();
      }
    }
  }
  auto tree = config::NewConfigFrom("{}");
  ASSERT_TRUE(tree.ok());
  auto unknown = registry.Load("no_such_processor", **tree, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "processor 'no_such_processor' unregistered");
}

// The metric processors are known in their own registry.
TEST(RegisterAllTest, MetricProcessorsAreKnown) {
  processors::Registry registry;
  RegisterAll(registry);
  auto tree = config::NewConfigFrom(R"({value: "env#$#{{prod}}"})");
  ASSERT_TRUE(tree.ok());
  testsupport::VarsEnv env;
  auto p = registry.LoadMetric("processor_appender", **tree, {.env = &env});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->String(), "processor_appender=[fields={false env#$#{{prod}}}]");
  auto record = registry.Load("processor_appender", **tree, {});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().Message(), "processor 'processor_appender' unregistered");
}

}  // namespace
}  // namespace registerall
