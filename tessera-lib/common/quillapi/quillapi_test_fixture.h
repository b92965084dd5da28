// A tenant in front of the loopback log service, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "basis/logp/captured_log_test_util.h"
#include "common/credentials/provider_map.h"
#include "common/quillapi/request.h"
#include "monitor/metric/account_status.h"
#include "tests/standin/standin.h"
#include "testsupport/temp_dir.h"

namespace quillapi {

// A provider whose answer the test sets, counting its calls.
class FakeProvider final : public credcommon::Provider {
 public:
  void Clean() override { cleans.fetch_add(1); }
  std::string Name() const override { return "FakeProvider"; }
  kit::Result<credcommon::Value> Retrieve() override {
    retrieves.fetch_add(1);
    if (fail) return fail;
    return value;
  }

  credcommon::Value value;
  kit::Error fail;
  std::atomic<int> cleans{0};
  std::atomic<int> retrieves{0};
};

inline constexpr const char* kAccessKey = "AKTEST";
inline constexpr const char* kSecretKey = "secret-key-never-logged";
inline constexpr const char* kSessionToken = "session-token-never-logged";
inline constexpr const char* kRegion = "cn-test";

class QuillapiTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    svc_.AddKey(kAccessKey, kSecretKey);
    ASSERT_FALSE(Route(dir_.path(), "quillapi-test"));
    Init();  // the package logger from the routed root
    provider_->value = credcommon::Value{};
    provider_->value.AccessKeyID = kAccessKey;
    provider_->value.SecretAccessKey = kSecretKey;
    tenant_ = NewTenant(svc_.BaseURL(), "");
  }

  // Pooled connections would keep the stand-in's threads until their
  // keep-alive time-out.
  void TearDown() override { SharedClient().CloseIdleConnections(); }

  std::shared_ptr<credentials::ProviderWrapper> NewTenant(const std::string& endpoint, const std::string& strategy) {
    credentials::TenantConfig t;
    t.Region = kRegion;
    t.Endpoint = endpoint;
    t.EndpointStrategy = strategy;
    return std::make_shared<credentials::ProviderWrapper>(provider_, t,
                                                          std::make_shared<metric::AccountStatus>("1001"));
  }

  void UseSessionToken() { provider_->value.SessionToken = kSessionToken; }
  void UseAnonymous(const std::string& identity) {
    provider_->value = credcommon::Value{};
    provider_->value.AnonymousIdentity = identity;
  }

  // Every captured line, for checks that something is (not) logged.
  std::string AllLogs() const {
    std::string out;
    for (const auto& m : Messages()) out += m + "\n";
    return out;
  }

  testsupport::TempDir dir_{"quillapi"};
  standin::LogService svc_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<credentials::ProviderWrapper> tenant_;
};

}  // namespace quillapi
