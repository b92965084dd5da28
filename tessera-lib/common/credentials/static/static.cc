/*
 * Builds the value once, in the constructor, from the key pair, an empty session token and the
 * provider's name; retrievals then just return it.
 */
#include "common/credentials/static/static.h"

namespace staticcred {

StaticProvider::StaticProvider(std::string access_key_id, std::string secret_access_key)
    : value_(credcommon::Value::Keys(std::move(access_key_id), std::move(secret_access_key), "", kProviderName)) {}

std::shared_ptr<StaticProvider> NewStaticProvider(std::string access_key_id, std::string secret_access_key) {
  return std::make_shared<StaticProvider>(std::move(access_key_id), std::move(secret_access_key));
}

}  // namespace staticcred
