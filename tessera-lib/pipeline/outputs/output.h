// Outputs, the output registry and the output context.
//
// An output sends the batches of one output worker to their destination and
// reports each batch's sequence number to the acknowledger: on the
// context's SeqCh once it is sent (or counted as sent), on FailSeqCh once it
// is dropped. Publish reports the number exactly once before it returns, and
// drops a batch only after the output context is closed (the output group
// stops) and its own close time-out has passed; until then it keeps
// retrying. Its error is only logged.
//
// Outputs are made by name from the registry; each output belongs to one
// worker task, so it needs no lock of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/message/pipeline_request.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "pipeline/ctx/pipeline_context.h"

namespace outputs {

// Shared by the outputs of one output group: whether the group is stopping.
// Safe from any thread.
class OutputContext {
 public:
  // Marks the context closed and raises Done. A second Close is a fatal
  // stop ("output context already closed").
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Raised (closed) by Close: an output waiting out a back-off wakes on it,
  // so that a stop takes effect at once.
  kit::RecvChan<kit::Unit> Done() const { return done_; }

 private:
  std::atomic<bool> closed_{false};
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
};

class Output {
 public:
  virtual ~Output() = default;
  // Releases the output; called once, after its last Publish returned.
  virtual void Close() = 0;
  // The worker index the output was made with.
  virtual int ID() const = 0;
  // Sends one batch; see the contract above.
  virtual kit::Error Publish(OutputContext& output_context, const message::Batch& batch) = 0;
};

// Makes the output of worker `index` of a pipeline, sending to `endpoint`.
using Factory = std::function<kit::Result<std::unique_ptr<Output>>(
    int index, std::shared_ptr<ctx::PipelineContext> pipeline_context, const std::string& endpoint)>;

// Output factories by name. Filled at the agent's start; a lock keeps lookups
// safe should a registration come later.
class Registry {
 public:
  // A name registered twice is a fatal stop ("output '<name>' already
  // registered").
  void Register(const std::string& name, Factory factory);
  // Whether a factory has the name.
  bool Has(const std::string& name) const;
  // "output '<name>' unregistered" when no factory has the name; otherwise
  // what the factory returns.
  kit::Result<std::unique_ptr<Output>> Load(int index, const std::string& name,
                                            std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                            const std::string& endpoint) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Factory> factories_;
};

}  // namespace outputs
