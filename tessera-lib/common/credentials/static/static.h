// The static provider: hands out the configured key pair of a tenant.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/credentials/common/provider.h"

namespace staticcred {

inline constexpr std::string_view kProviderName = "StaticProvider";

class StaticProvider final : public credcommon::Provider {
 public:
  StaticProvider(std::string access_key_id, std::string secret_access_key);

  void Clean() override {}
  std::string Name() const override { return std::string(kProviderName); }
  // The key pair. Tenant validation requires both keys, so this never fails.
  kit::Result<credcommon::Value> Retrieve() override { return value_; }

 private:
  const credcommon::Value value_;
};

std::shared_ptr<StaticProvider> NewStaticProvider(std::string access_key_id, std::string secret_access_key);

}  // namespace staticcred
