// Acknowledgers and the acker registry.
//
// An acknowledger receives the file states of every batch of its pipeline
// (from the event loop, before the batch goes out) and the outputs' reports
// of sent and dropped batches, and commits the file states of sent batches
// in sequence order through a commit function. Acknowledgers are made by
// kind name from the registry; the pipeline's default kind is "quill".
//
// The commit function is where the checkpoint store plugs in: it receives
// the merged states to commit, one per file id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "basis/config/config.h"
#include "common/file/state.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "pipeline/ctx/pipeline_context.h"

namespace acker {

// File states to commit, by file id (file::State::Id).
using FileStates = std::map<std::string, file::State>;

// Stores committed file states. Called on the acknowledger's task; an error
// is logged and the states are not offered again.
using CommitFunc = std::function<kit::Error(const FileStates& states)>;

class Acker {
 public:
  virtual ~Acker() = default;
  virtual const std::shared_ptr<ctx::PipelineContext>& GetPipelineContext() const = 0;
  virtual void Start() = 0;
  // Returns once every received state was committed or dropped; called
  // after the pipeline's output group has stopped.
  virtual void Stop() = 0;
  // The file states of the batches dropped since Start (never committed),
  // the latest per file; complete once Stop has returned. The stopping
  // pipeline hands them to its input, which reads those files again from
  // their committed positions.
  virtual FileStates Dropped() const { return {}; }
};

// Makes an acknowledger for a pipeline; `tree` (may be null) holds the
// rule's acknowledger settings.
using CreateFunc = std::function<kit::Result<std::unique_ptr<Acker>>(
    std::shared_ptr<ctx::PipelineContext> pipeline_context, std::shared_ptr<config::C> tree)>;

// Acknowledger constructors by kind name.
class Registry {
 public:
  // A name registered twice is a fatal stop ("acker '<name>' already
  // registered").
  void Register(const std::string& name, CreateFunc create);
  // "acker '<name>' unregistered" when no constructor has the name;
  // otherwise what the constructor returns.
  kit::Result<std::unique_ptr<Acker>> Load(const std::string& name,
                                           std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                           std::shared_ptr<config::C> tree) const;
  bool Has(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, CreateFunc> creates_;
};

}  // namespace acker
