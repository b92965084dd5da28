// The assume-role provider: temporary keys of the role
// "trn:iam::<account>:role/<role>" from the platform's STS AssumeRole,
// called with the tenant's permanent key pair. It asks the second-generation
// client first and falls back to the first-generation client (oldsts) when
// that fails; both failing gives one error naming both causes, the
// second-generation one first.
//
// Thread safety: as every credcommon::CachingProvider; each fetch makes its
// own clients.
#pragma once

#include <memory>
#include <string>

#include "common/credentials/assume_role/new_sts.h"
#include "common/credentials/common/caching.h"
#include "nubivo-sdk/defaults/defaults.h"
#include "nuvex-sdk/base/transport.h"
#include "nuvex-sdk/service/sts/sts.h"

namespace assume_role {

inline constexpr std::string_view kProviderName = "AssumeRoleProvider";
inline constexpr std::string_view kRoleSessionName = "QUILL_Tessera";
inline constexpr int64_t kDurationSeconds = 43200;

struct Options {
  // Wall time that decides expiry; must outlive the provider.
  kit::Clock* clock = &kit::SystemClock();
  // The second-generation call; unset: CallNewSts with the provider's
  // environment.
  NewStsAssumeRole new_sts;
  // Transport of the first-generation client; null: the shared one.
  base::Transport* transport = nullptr;
  // Limits of each attempt of the second-generation call: setting up the
  // connection, and the whole attempt. The first-generation call keeps its
  // own 5 s per attempt (and this connect limit within it).
  kit::Duration connect_timeout = defaults::kConnectTimeout;
  kit::Duration timeout = defaults::kTimeout;
};

class AssumeRoleProvider final : public credcommon::CachingProvider {
 public:
  // Use NewAssumeRoleProviderV2, which checks the settings. `env` (the
  // variables and files both clients read) must outlive the provider.
  AssumeRoleProvider(std::string region, std::string schema, std::string endpoint, std::string access_key_id,
                     std::string secret_access_key, const std::string& account_id, const std::string& role_name,
                     kit::Duration expiry_window, osenv::Env& env, Options opts);

  std::string Name() const override { return std::string(kProviderName); }
  const std::string& RoleTrn() const { return role_trn_; }

  // One fetch on each client, giving up once ctx is done; used by Fetch.
  kit::Result<credcommon::Fetched> RetrieveFromNew(const kit::Context& ctx = kit::Background());
  kit::Result<credcommon::Fetched> RetrieveFromOld(const kit::Context& ctx = kit::Background());

  // The first-generation client as RetrieveFromOld uses it: its own scheme
  // and host unless the tenant sets them, the tenant's keys and region.
  oldsts::STS MakeOldClient() const;

 private:
  kit::Result<credcommon::Fetched> Fetch(const kit::Context& ctx) override;
  kit::Result<credcommon::Fetched> Fail(kit::Error err) const;

  const std::string region_;
  const std::string schema_;
  const std::string endpoint_;
  const std::string access_key_id_;
  const std::string secret_access_key_;
  const std::string role_trn_;
  osenv::Env& env_;
  const Options opts_;
};

// Fails, in this order, with "region must be set", "access_key must be set",
// "secret_key must be set", "account_id must be set" or "role_name must be
// set".
kit::Result<std::shared_ptr<AssumeRoleProvider>> NewAssumeRoleProviderV2(
    std::string region, std::string schema, std::string endpoint, std::string access_key_id,
    std::string secret_access_key, const std::string& account_id, const std::string& role_name,
    kit::Duration expiry_window, osenv::Env& env, Options opts = {});

}  // namespace assume_role
