/*
 * Makes a provider whose fetch logs and returns one fixed error, so there is never a value to
 * cache; the expiry window and clock merely go to the base class.
 */
#include "common/credentials/qxi_role/qxi_role.h"

namespace qxi_role {

QXIRoleProvider::QXIRoleProvider(kit::Duration expiry_window, kit::Clock& clock)
    : CachingProvider("qxi", expiry_window, clock) {}

kit::Result<credcommon::Fetched> QXIRoleProvider::Fetch(const kit::Context&) {
  kit::Error err = kit::Errorf("dial hypervisor fail: {}", kit::Error::New("Unimplemented"));
  log().Error(err);
  return err;
}

std::shared_ptr<QXIRoleProvider> NewQXIRoleProvider(kit::Duration expiry_window, kit::Clock& clock) {
  return std::make_shared<QXIRoleProvider>(expiry_window, clock);
}

}  // namespace qxi_role
