// The cluster observability provider: temporary keys from the token file
// that the cluster mounts into the node (read anew at every fetch, so a
// rewritten file is picked up at the next fetch), falling back to the
// node's instance role "KubernetesNodeRoleForQCM" on the metadata service.
//
// The fall-back provider keeps its own cache: Clean of this provider clears
// only this provider's cache.
//
// Thread safety: as every credcommon::CachingProvider.
#pragma once

#include <memory>
#include <string>

#include "platform/osenv/env.h"
#include "brisa/describe.h"
#include "common/credentials/common/caching.h"
#include "common/credentials/qcm_role/qcm_role.h"

namespace qkc_observability_role {

inline constexpr std::string_view kProviderName = "QKCObservabilityRoleProvider";
// The node role of the fall-back.
inline constexpr std::string_view kNodeRoleName = "KubernetesNodeRoleForQCM";

// The token file.
struct SecretToken {
  std::string AccessKeyID;
  std::string AccessSecretKey;
  std::string Token;
  std::string Expiration;  // RFC 3339
};
BRISA_DESCRIBE_BEGIN(SecretToken, "qkc_observability_role.SecretToken")
  BRISA_FIELD(AccessKeyID, R"(json:"access_key")")
  BRISA_FIELD(AccessSecretKey, R"(json:"secret_key")")
  BRISA_FIELD(Token, R"(json:"token")")
  BRISA_FIELD(Expiration, R"(json:"expiration")")
BRISA_DESCRIBE_END()

class QKCObservabilityRoleProvider final : public credcommon::CachingProvider {
 public:
  // `env` reads the token file and must outlive the provider; `opts` are
  // those of the fall-back instance-role provider (its clock is this
  // provider's too).
  QKCObservabilityRoleProvider(std::string path, kit::Duration expiry_window, qcm_role::Options opts, osenv::Env& env);

  std::string Name() const override { return std::string(kProviderName); }
  const std::string& Path() const { return path_; }

 private:
  kit::Result<credcommon::Fetched> Fetch(const kit::Context& ctx) override;
  kit::Result<credcommon::Fetched> RetrieveFromSecret();
  kit::Result<credcommon::Fetched> RetrieveFromMetadataServer(const kit::Context& ctx);

  const std::string path_;
  osenv::Env& env_;
  qcm_role::QCMRoleProvider node_role_;
};

// Never fails in practice: the fall-back's role name is fixed.
kit::Result<std::shared_ptr<QKCObservabilityRoleProvider>> NewQKCObservabilityRoleProvider(std::string path,
                                                                                           kit::Duration expiry_window,
                                                                                           qcm_role::Options opts,
                                                                                           osenv::Env& env);

}  // namespace qkc_observability_role
