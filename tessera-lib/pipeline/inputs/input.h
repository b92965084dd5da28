// Inputs and the input registry.
//
// An input reads data for the topic pipelines; the log file input is
// registered as "log". The registry keeps the inputs' constructors by name,
// makes and starts every registered input once when the agent starts
// (StartAll), stops them all at shut-down (StopAll), lets a topic pipeline
// find the running input that serves its configurations (Find), and
// assembles the inputs' status texts for the local HTTP interface.
//
// Thread safety: one reader/writer lock guards both maps. StartAll and
// StopAll hold it for writing while they call into the inputs, so lookups
// and status requests wait for them; the status texts call into the inputs
// under the read lock, and the inputs guard their own state. StartConfigs
// and StopConfigs of one input may be called by several pipelines at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/file/state.h"
#include "common/model/pipeline_config.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace inputs {

// Pipeline configurations by hash. The map handed to StartConfigs and
// StopConfigs belongs to the calling pipeline; an input keeps copies of the
// entries it needs, not the map.
using ConfigMap = std::map<uint64_t, std::shared_ptr<model::PipelineConfig>>;

class Input {
 public:
  virtual ~Input() = default;
  // The input's state for status pages.
  virtual std::string JsonString() = 0;
  // The number of watched directories.
  virtual int64_t JsonWatchNum() = 0;
  // The watched directories.
  virtual std::string JsonWatchPath() = 0;
  // Starts the input's own tasks, once, at agent start.
  virtual kit::Error Start() = 0;
  // Begins reading for these configurations.
  virtual void StartConfigs(const ConfigMap& configs) = 0;
  // Stops the input at agent shut-down.
  virtual void Stop() = 0;
  // Stops reading for these configurations and ends their readers.
  virtual void StopConfigs(const ConfigMap& configs) = 0;
  // The file states (by id) of data that a stopping pipeline dropped unsent
  // after its readers ended: the input reads those files again from their
  // committed positions. An input that keeps no positions ignores it.
  virtual void RewindDropped(const std::map<std::string, file::State>& /*dropped*/) {}
};

using Factory = std::function<kit::Result<std::shared_ptr<Input>>()>;

class Registry {
 public:
  // A name registered twice is a fatal stop ("input '<name>' already
  // registered").
  void Register(const std::string& name, Factory factory);
  // Makes and starts every registered input and keeps it as running under
  // its name. A constructor error is a fatal stop ("create input '<name>'
  // fail: <error>"), so is a start error ("start input '<name>' fail:
  // <error>").
  void StartAll();
  // Stops every running input; they stay listed.
  void StopAll();
  // The running input of that name, or null.
  std::shared_ptr<Input> Find(const std::string& name) const;

  // Per running input: its name, a line feed, its JsonString, a line feed.
  std::string JsonString() const;
  // Per running input: "<name>: <JsonWatchNum>" and a line feed.
  std::string JsonInputWatchNum() const;
  // Per running input: its name, a line feed, its JsonWatchPath, a line
  // feed.
  std::string JsonInputWatchPath() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Factory> factories_;
  std::map<std::string, std::shared_ptr<Input>> running_;
};

}  // namespace inputs
