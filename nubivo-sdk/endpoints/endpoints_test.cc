/*
 * Checks the scheme rule and the lookups of the file resolver. The resolver tests share a
 * FaultEnv, which holds the config file and can make a read fail on demand.
 */
#include "nubivo-sdk/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "nubivo-sdk/nubivoutil/default_endpoints.h"
#include "testsupport/fault_env.h"

namespace endpoints {
namespace {

TEST(AddSchemeTest, Table) {
  struct Case {
    const char* in;
    bool disable_ssl;
    const char* want;
  } cases[] = {
      {"host.test:8080", false, "https://host.test:8080"}, {"host.test:8080", true, "http://host.test:8080"},
      {"http://h.test", false, "http://h.test"},           {"ftp://h.test", false, "ftp://h.test"},
      {"://h.test", false, "https://://h.test"},           {"", true, "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddScheme(c.in, c.disable_ssl), c.want) << c.in;
}

class FileResolverTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    env_.PutDurable(path_, text);
    return path_;
  }
  testsupport::FaultEnv env_;
  const std::string path_ = "/endpoint";
};

// "kms" is global without an endpoint, so its URL is empty and not the general host. The
// lower-case "isglobal" under "iam" must not undo "IsGlobal", and "STS" shows that service names
// match by case.
TEST_F(FileResolverTest, LookupRules) {
  FileEndpointConfigResolver r;
  r.Path = Write(R"(
sts:
  Service: ignored
  IsGlobal: false
  RegionEndpointMap:
    cn-test-1: sts.internal.test
kms:
  IsGlobal: true
iam:
  IsGlobal: true
  GlobalEndpoint: iam.internal.test
  isglobal: false
)");
  ASSERT_FALSE(r.Load(env_));
  std::string gen(nubivoutil::kGeneralOpenApiHost);
  struct Case {
    const char* service;
    const char* region;
    std::string want;
  } cases[] = {
      {"sts", "cn-test-1", "sts.internal.test"}, {"sts", "cn-other", gen},  {"kms", "cn-test-1", ""},
      {"iam", "x", "iam.internal.test"},         {"STS", "cn-test-1", gen}, {"none", "cn-test-1", gen},
  };
  for (const auto& c : cases) EXPECT_EQ(r.EndpointFor(c.service, c.region)->URL, c.want) << c.service;
}

TEST_F(FileResolverTest, FailedLoadKeepsFormerContent) {
  FileEndpointConfigResolver r;
  r.Path = Write("sts:\n  IsGlobal: true\n  GlobalEndpoint: g.test\n");
  ASSERT_FALSE(r.Load(env_));
  r.Path = Write("sts: [unclosed\n");
  EXPECT_TRUE(r.Load(env_));
  r.Path = path_ + ".missing";
  EXPECT_EQ(r.Load(env_).Message(), "open /endpoint.missing fail: No such file or directory");
  r.Path = path_;
  // The file opens normally and fails in the read, which has its own message.
  env_.Inject(testsupport::FaultEnv::Op::kRead, EIO, path_);
  EXPECT_EQ(r.Load(env_).Message(), "read /endpoint fail: read /endpoint: Input/output error");
  // After three failed loads the answer still comes from the first one.
  EXPECT_EQ(r.EndpointFor("sts", "x")->URL, "g.test");
}

}  // namespace
}  // namespace endpoints
