/*
 * Keeps a map from kind name to constructor under a mutex and makes acknowledgers from it.
 */
#include "pipeline/acker/acker.h"

#include <fmt/format.h>

#include <utility>

#include "exit/exit.h"

namespace acker {

void Registry::Register(const std::string& name, CreateFunc create) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the same lock as the insertion; emplace alone would silently keep the earlier
  // constructor.
  if (creates_.count(name)) agentexit::Fatal(fmt::format("acker '{}' already registered", name));
  creates_.emplace(name, std::move(create));
}

kit::Result<std::unique_ptr<Acker>> Registry::Load(const std::string& name,
                                                   std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                                   std::shared_ptr<config::C> tree) const {
  // Copied out so that the constructor runs without mu_: it may take long or use this registry
  // itself, which would deadlock under the lock.
  CreateFunc create;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = creates_.find(name);
    if (it == creates_.end()) return kit::Error::New(fmt::format("acker '{}' unregistered", name));
    create = it->second;
  }
  return create(std::move(pipeline_context), std::move(tree));
}

bool Registry::Has(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return creates_.count(name) != 0;
}

}  // namespace acker
