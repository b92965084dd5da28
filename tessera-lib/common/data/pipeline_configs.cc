/*
 * Replaces the whole configuration set under an exclusive lock, while walks and JSON output share
 * a read lock.
 */
#include "common/data/pipeline_configs.h"

#include <mutex>
#include <shared_mutex>

#include "common/model/pipeline_config.h"

namespace data {

void PipelineConfigs::Store(const PipelineConfigMap& configs) {
  // Copying before locking makes readers wait only for the swap; the old maps end up in copy and
  // are destroyed after the unlock.
  PipelineConfigMap copy = configs;
  std::unique_lock lock(mu_);
  configs_.swap(copy);
}

void PipelineConfigs::ForRange(const std::function<bool(const std::shared_ptr<model::PipelineConfig>&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [group, configs] : configs_) {
    for (const auto& [hash, config] : configs) {
      if (!visit(config)) return;
    }
  }
}

std::string PipelineConfigs::JsonString() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& [group, configs] : configs_) {
    for (const auto& [hash, config] : configs) {
      // A null entry adds just its line break.
      if (config) out += config->JsonString();
      out += '\n';
    }
  }
  return out;
}

}  // namespace data
