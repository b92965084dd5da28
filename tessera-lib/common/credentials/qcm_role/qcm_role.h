// The instance-role provider: temporary keys of the compute instance's role,
// read from the platform's instance-metadata service at
// <base>nuvexstack/latest/iam/security_credentials/<role>.
//
// Thread safety: as every credcommon::CachingProvider.
#pragma once

#include <memory>
#include <string>

#include "typeconv/time.h"
#include "brisa/describe.h"
#include "common/credentials/common/caching.h"
#include "common/data/qcm_metadata_cache.h"
#include "kit/duration.h"
#include "kit/timer.h"

namespace qcm_role {

inline constexpr std::string_view kProviderName = "QCMRoleProvider";

// Settings shared by the providers that read the metadata service.
struct Options {
  // The metadata service, with a trailing slash.
  std::string metadata_base_url = data::kQcmMetadataBaseURL;
  // Limit of one whole exchange, body included.
  kit::Duration timeout = std::chrono::seconds(30);
  // Wall time that decides expiry; must outlive the provider.
  kit::Clock* clock = &kit::SystemClock();
};

// The metadata service's answer.
struct Credentials {
  typeconv::Time ExpiredTime;
  typeconv::Time CurrentTime;  // read, not used
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
};
BRISA_DESCRIBE_BEGIN(Credentials, "qcm_role.Credentials")
  BRISA_FIELD(ExpiredTime, R"(json:"ExpiredTime")")
  BRISA_FIELD(CurrentTime, R"(json:"CurrentTime")")
  BRISA_FIELD(AccessKeyId, R"(json:"AccessKeyId")")
  BRISA_FIELD(SecretAccessKey, R"(json:"SecretAccessKey")")
  BRISA_FIELD(SessionToken, R"(json:"SessionToken")")
BRISA_DESCRIBE_END()

class QCMRoleProvider final : public credcommon::CachingProvider {
 public:
  QCMRoleProvider(std::string role_name, kit::Duration expiry_window, Options opts);

  std::string Name() const override { return std::string(kProviderName); }
  const std::string& RoleName() const { return role_name_; }

 private:
  kit::Result<credcommon::Fetched> Fetch(const kit::Context& ctx) override;

  const std::string role_name_;
  const Options opts_;
};

// Fails with "role_name must be set" for an empty role name.
kit::Result<std::shared_ptr<QCMRoleProvider>> NewQCMRoleProvider(std::string role_name, kit::Duration expiry_window,
                                                                 Options opts = {});

}  // namespace qcm_role
