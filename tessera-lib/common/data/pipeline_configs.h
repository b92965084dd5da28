// The pipeline-configuration registry.
//
// data::PipelineConfigs holds the published pipeline configurations, by
// group (empty text for host rules, the container id for container rules)
// and within a group by the configuration's structure hash. The reloader
// replaces the whole set with Store; the log input walks it with ForRange
// for every discovered file. The configurations are shared: the registry
// holds references, never copies.
//
// Thread safety: every method may be called from any thread. A ForRange
// visitor runs under the read lock and must not call Store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace model {
class PipelineConfig;
}

namespace data {

using PipelineConfigGroup = std::map<uint64_t, std::shared_ptr<model::PipelineConfig>>;
using PipelineConfigMap = std::map<std::string, PipelineConfigGroup>;

class PipelineConfigs {
 public:
  PipelineConfigs() = default;
  PipelineConfigs(const PipelineConfigs&) = delete;
  PipelineConfigs& operator=(const PipelineConfigs&) = delete;

  // Replaces the registry's contents by a copy of `configs` (new maps, the
  // same configuration references).
  void Store(const PipelineConfigMap& configs);

  // Calls `visit` with every configuration, group after group, until it
  // returns false. The read lock is held for the whole walk.
  void ForRange(const std::function<bool(const std::shared_ptr<model::PipelineConfig>&)>& visit) const;

  // Every configuration's JSON text (model::PipelineConfig::JsonString)
  // followed by a line break.
  std::string JsonString() const;

 private:
  mutable std::shared_mutex mu_;
  PipelineConfigMap configs_;
};

}  // namespace data
