// A stand-in input for the tests of the packages that drive inputs (header
// only): it records the configuration changes it is asked for.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/inputs/input.h"

namespace pipeline_test {

class RecordingInput final : public inputs::Input {
 public:
  std::string JsonString() override { return "{}"; }
  int64_t JsonWatchNum() override { return 0; }
  std::string JsonWatchPath() override { return ""; }
  kit::Error Start() override { return {}; }
  void StartConfigs(const inputs::ConfigMap& m) override { Add("start", m); }
  void Stop() override {}
  void StopConfigs(const inputs::ConfigMap& m) override { Add("stop", m); }
  // "rewind <id>@<offset>…".
  void RewindDropped(const std::map<std::string, file::State>& dropped) override {
    std::string call = "rewind";
    for (const auto& [id, st] : dropped) call += " " + id + "@" + std::to_string(st.Offset);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  // One line per call: "start <hash> <hash>…", "stop <hash>…" or
  // "rewind <id>@<offset>…".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // One line per configuration: "start <topic> <config id>" or
  // "stop <topic> <config id>".
  std::vector<std::string> ConfigCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return config_calls_;
  }

 private:
  void Add(const char* what, const inputs::ConfigMap& m) {
    std::string call = what;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [hash, c] : m) {
      call += " " + std::to_string(hash);
      config_calls_.push_back(std::string(what) + " " + c->TopicID + " " + c->ConfigID);
    }
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> config_calls_;
};

}  // namespace pipeline_test
