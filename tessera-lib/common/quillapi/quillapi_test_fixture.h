// A tenant in front of the loopback log service, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "basis/logp/captured_log_test_util.h"
#include "common/credentials/provider_map.h"
#include "common/quillapi/request.h"
#include "monitor/metric/account_status.h"
#include "tests/standin/standin.h"
#include "testsupport/http_server.h"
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

// A credential service that never answers: every fetch waits until the
// caller's context ends.
class SilentProvider final : public credcommon::Provider {
 public:
  void Clean() override {}
  std::string Name() const override { return "SilentProvider"; }
  kit::Result<credcommon::Value> Retrieve() override { return kit::Error::New("only fetched with a context"); }
  kit::Result<credcommon::Value> RetrieveWithContext(const kit::Context& ctx) override {
    calls.fetch_add(1);
    open.fetch_add(1);
    (void)ctx.Done().Recv();
    open.fetch_sub(1);
    return ctx.Err();
  }

  std::atomic<int> calls{0};
  std::atomic<int> open{0};  // fetches still waiting
};

// Where a silent tenant is silent.
enum class Silence {
  kService,      // its endpoint accepts connections and never answers
  kCredentials,  // its credential provider never hands out keys
};

// A tenant that never answers, and what was asked of it.
struct SilentTenant {
  std::shared_ptr<credentials::ProviderWrapper> tenant;
  std::function<int()> asked;  // requests (or key fetches) started
  std::function<int()> open;   // of those, still waiting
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
    settings_.host = &host_;
    settings_.agent = &agent_id_;
    settings_.agent_alarms = &agent_alarms_;
    Remake();  // the package logger from the routed root
    provider_->value = credcommon::Value{};
    provider_->value.AccessKeyID = kAccessKey;
    provider_->value.SecretAccessKey = kSecretKey;
    tenant_ = NewTenant(svc_.BaseURL(), "");
  }

  // Pooled connections would keep the stand-in's threads until their
  // keep-alive time-out.
  void TearDown() override { client_->transport().CloseIdleConnections(); }

  // A new client with the settings of settings_.
  void Remake() { client_ = std::make_unique<Client>(settings_); }

  std::shared_ptr<credentials::ProviderWrapper> NewTenant(const std::string& endpoint, const std::string& strategy) {
    credentials::TenantConfig t;
    t.Region = kRegion;
    t.Endpoint = endpoint;
    t.EndpointStrategy = strategy;
    return std::make_shared<credentials::ProviderWrapper>(
        provider_, t, std::make_shared<metric::AccountStatus>("1001", kit::SystemClock(), &agent_alarms_));
  }

  // A new silent tenant of the given kind (one of each per test).
  SilentTenant Silent(Silence kind) {
    credentials::TenantConfig t;
    t.Region = kRegion;
    auto status = std::make_shared<metric::AccountStatus>("9009");
    if (kind == Silence::kService) {
      t.Endpoint = silent_service_.BaseURL();
      return {std::make_shared<credentials::ProviderWrapper>(provider_, t, status),
              [this] { return silent_service_.Accepted(); }, [this] { return silent_service_.Open(); }};
    }
    t.Endpoint = svc_.BaseURL();
    return {std::make_shared<credentials::ProviderWrapper>(silent_keys_, t, status),
            [this] { return silent_keys_->calls.load(); }, [this] { return silent_keys_->open.load(); }};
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
  // The requests' settings, handed to the client at SetUp: the defaults
  // until a test changes them and calls Remake.
  Settings settings_;
  // The host identity of settings_: empty until a test sets its values.
  host::Identity host_;
  // The installation identity of settings_.
  tessera::Identity agent_id_;
  // The agent-level alarms of settings_, which the tenants' alarm uploads
  // carry.
  metric::AlarmManager agent_alarms_;
  standin::LogService svc_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<credentials::ProviderWrapper> tenant_;
  testsupport::SilentListener silent_service_;
  std::shared_ptr<SilentProvider> silent_keys_ = std::make_shared<SilentProvider>();
  // The log-service client the tests send through, made at SetUp; last, so
  // that it goes first.
  std::unique_ptr<Client> client_;
};

inline std::string SilenceName(Silence kind) {
  return kind == Silence::kService ? "silent log service" : "silent credential service";
}

}  // namespace quillapi
