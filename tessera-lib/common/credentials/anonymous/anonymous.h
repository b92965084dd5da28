// The anonymous provider: hands out one anonymous identity ("<account
// id>@<token>"), with which requests go unsigned.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/credentials/common/provider.h"

namespace anonymous {

inline constexpr std::string_view kProviderName = "AnonymousProvider";

class AnonymousProvider final : public credcommon::Provider {
 public:
  explicit AnonymousProvider(std::string identity);

  void Clean() override {}
  std::string Name() const override { return std::string(kProviderName); }
  // The identity; credcommon::ErrNotConfigured when it is empty.
  kit::Result<credcommon::Value> Retrieve() override;

 private:
  const credcommon::Value value_;
};

std::shared_ptr<AnonymousProvider> NewAnonymousProvider(std::string identity);

}  // namespace anonymous
