// An environment whose variables are the test's own.
//
// VarsEnv forwards every file call to the environment it wraps (the real
// one by default) and answers Getenv from its own table only: a variable
// the test did not Set reads as unset, whatever the process's environment
// holds. Code that reads its variables through osenv::Env is tested so
// without setenv, which would change the whole process under every other
// thread.
//
//   testsupport::VarsEnv env;               // real files, no variables
//   env.Set("HOME", dir.path());
//   LoadSomething(env);
//
// Thread safety: every method may be called from several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/osenv/env.h"

namespace testsupport {

class VarsEnv final : public osenv::EnvWrapper {
 public:
  explicit VarsEnv(osenv::Env& target = osenv::Default()) : osenv::EnvWrapper(target) {}

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

  std::optional<std::string> Getenv(const std::string& name) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> vars_;  // guarded by mu_
};

}  // namespace testsupport
