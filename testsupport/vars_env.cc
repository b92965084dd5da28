/*
 * Keeps a mutex-guarded table of variables that Getenv answers from.
 */
#include "testsupport/vars_env.h"

namespace testsupport {

void VarsEnv::Set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  vars_[name] = value;
}

void VarsEnv::Unset(const std::string& name) {
  std::lock_guard lock(mu_);
  vars_.erase(name);
}

std::optional<std::string> VarsEnv::Getenv(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  // The result is copied before the lock is released, so a later Set cannot alter it.
  return it->second;
}

}  // namespace testsupport
