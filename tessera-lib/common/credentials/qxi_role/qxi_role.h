// The container-instance provider. A container instance would read its
// role's keys over the hypervisor channel, which this platform does not
// offer: every fetch fails with "dial hypervisor fail: Unimplemented", so a
// tenant of this kind never obtains credentials and each of its requests
// fails with that error.
//
// Thread safety: as every credcommon::CachingProvider.
#pragma once

#include <memory>
#include <string>

#include "common/credentials/common/caching.h"

namespace qxi_role {

inline constexpr std::string_view kProviderName = "QXIRoleProvider";

class QXIRoleProvider final : public credcommon::CachingProvider {
 public:
  // `clock` must outlive the provider.
  explicit QXIRoleProvider(kit::Duration expiry_window, kit::Clock& clock = kit::SystemClock());

  std::string Name() const override { return std::string(kProviderName); }

 private:
  kit::Result<credcommon::Fetched> Fetch(const kit::Context& ctx) override;
};

// Never fails.
std::shared_ptr<QXIRoleProvider> NewQXIRoleProvider(kit::Duration expiry_window,
                                                    kit::Clock& clock = kit::SystemClock());

}  // namespace qxi_role
