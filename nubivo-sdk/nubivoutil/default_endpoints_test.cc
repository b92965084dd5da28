/*
 * Runs the endpoint choice over a table of services, regions and dual-stack settings, then repeats
 * two look-ups with a region file that does not exist. One variables env, built over a file env
 * holding the region list, serves the whole test, so each step sets or clears the variables it
 * depends on. Expected hosts are built from the header's constants, which keeps the rows valid if
 * a suffix changes.
 */
#include "nubivo-sdk/nubivoutil/default_endpoints.h"

#include <gtest/gtest.h>

#include "testsupport/fault_env.h"
#include "testsupport/vars_env.h"

namespace nubivoutil {
namespace {

TEST(DefaultEndpointTest, Table) {
  testsupport::FaultEnv files;
  // Blanks around the name and empty lines beside it exercise both the trimming and the skipping
  // of blank lines.
  files.PutDurable("/bootstrap", "\n  cn-extra-9  \n\n");
  testsupport::VarsEnv env(files);
  env.Set("NUVEX_BOOTSTRAP_REGION_LIST_CONF", "/bootstrap");
  const std::set<std::string> extra = {"my-region"};
  std::string gen(kGeneralOpenApiHost), sfx(kApiDomainSuffix), dual(kDualStackApiDomainSuffix);
  struct Case {
    const char* service;
    const char* region;
    const std::set<std::string>* extra;
    // An empty optional leaves the decision to the variable, while an explicit false has to win
    // over "true" there.
    std::optional<bool> dual_flag;
    const char* dual_env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"sts", "cn-north-1", nullptr, {}, nullptr, "sts.cn-north-1" + sfx},
      {"kms", "cn-east-1", nullptr, {}, nullptr, "kms.cn-east-1" + sfx},
      {"sts", "xx-nowhere-1", nullptr, {}, nullptr, gen},
      {"sts", "cn-extra-9", nullptr, {}, nullptr, "sts.cn-extra-9" + sfx},  // from the file, trimmed
      {"sts", "", nullptr, {}, nullptr, gen},                               // empty lines match nothing
      {"sts", "my-region", &extra, {}, nullptr, "sts.my-region" + sfx},
      {"sts", "cn-north-1", nullptr, {}, "true", "sts.cn-north-1" + dual},
      {"sts", "cn-north-1", nullptr, false, "true", "sts.cn-north-1" + sfx},
      {"sts", "cn-north-1", nullptr, true, nullptr, "sts.cn-north-1" + dual},
      {"cloud_monitor", "cn-north-1", nullptr, {}, nullptr, "cloud-monitor.cn-north-1" + sfx},
      {"iam", "cn-north-1", nullptr, {}, nullptr, "iam" + sfx},
      {"nosuch", "cn-north-1", nullptr, {}, nullptr, gen},
  };
  for (const auto& c : cases) {
    // The env outlives each row, so without the Unset a "true" from one row would leak into the
    // next.
    if (c.dual_env) env.Set("NUVEX_ENABLE_DUALSTACK", c.dual_env);
    else env.Unset("NUVEX_ENABLE_DUALSTACK");
    EXPECT_EQ(GetDefaultEndpointByServiceInfo(c.service, c.region, c.extra, c.dual_flag, env), c.want)
        << c.service << " " << c.region;
  }
  // A list that cannot be read adds nothing.
  env.Set("NUVEX_BOOTSTRAP_REGION_LIST_CONF", "/missing");
  // This region was known only from the file, so it drops to the general host while the built-in
  // one below keeps its own.
  EXPECT_EQ(GetDefaultEndpointByServiceInfo("sts", "cn-extra-9", nullptr, {}, env), gen);
  EXPECT_EQ(GetDefaultEndpointByServiceInfo("sts", "cn-north-1", nullptr, {}, env), "sts.cn-north-1" + sfx);
}

}  // namespace
}  // namespace nubivoutil
