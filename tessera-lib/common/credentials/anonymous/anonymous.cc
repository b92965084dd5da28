/*
 * Builds the identity value once, at construction; Retrieve then returns a copy of it, or an error
 * when that value is not ready.
 */
#include "common/credentials/anonymous/anonymous.h"

namespace anonymous {

AnonymousProvider::AnonymousProvider(std::string identity)
    : value_(credcommon::Value::Anonymous(std::move(identity), kProviderName)) {}

kit::Result<credcommon::Value> AnonymousProvider::Retrieve() {
  if (!value_.IsReady()) return credcommon::ErrNotConfigured;
  return value_;
}

std::shared_ptr<AnonymousProvider> NewAnonymousProvider(std::string identity) {
  return std::make_shared<AnonymousProvider>(std::move(identity));
}

}  // namespace anonymous
