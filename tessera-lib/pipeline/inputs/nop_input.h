// An input that does nothing: for tests and benchmarks that start harvesters
// themselves while a topic pipeline still needs an input registered under
// the rule's input name.
#pragma once

#include <string>

#include "kit/errors.h"
#include "pipeline/inputs/input.h"

namespace inputs {

class NopInput final : public Input {
 public:
  std::string JsonString() override { return ""; }
  int64_t JsonWatchNum() override { return 0; }
  std::string JsonWatchPath() override { return ""; }
  kit::Error Start() override { return {}; }
  void StartConfigs(const ConfigMap&) override {}
  void Stop() override {}
  void StopConfigs(const ConfigMap&) override {}
};

}  // namespace inputs
