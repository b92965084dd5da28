// The harvesters' entry into a topic pipeline.
//
// A harvester hands each log group, with a copy of its file's read state, to
// the pipeline's event loop through Produce. The request is queued for the
// loop while its buffer has room (ctx::HandOff); Produce waits while the
// event loop holds producers back (its buffer is full) or has not started
// yet.
// The topic pipeline closes the producer first when it stops; from then on
// every Produce, waiting or new, returns ErrProducerClosed.
//
// Thread safety: Produce may be called by any number of tasks at once; Close
// from any task, once.
#pragma once

#include <atomic>
#include <memory>

#include "common/file/state.h"
#include "common/message/pb_log_group_wrapper.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "pipeline/ctx/pipeline_context.h"

namespace producer {

// Produce on a closed producer, or one closed while Produce waited.
inline const kit::Error& ErrProducerClosed = kit::Sentinel("producer closed");
// The caller's cancel signal was raised while Produce waited.
inline const kit::Error& ErrConfigPipelineClosed = kit::Sentinel("config pipeline closed");

class Producer {
 public:
  explicit Producer(std::shared_ptr<ctx::PipelineContext> pipeline_context);
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Hands `group` (may be null: the request then carries only the state)
  // and `state` to the event loop. Returns no error once the event
  // loop took them or they were queued for it (a queued request is never
  // lost: the loop takes the queue before it ends); ErrConfigPipelineClosed when `cancel` (the pipeline
  // configuration's done signal; a closed channel counts as raised) is
  // raised first; ErrProducerClosed when the producer is or becomes closed.
  // When several happen at once any one may be reported. The caller keeps
  // its own `group` handle whatever the outcome; after a successful call
  // the group belongs to the pipeline and must not be changed.
  kit::Error Produce(std::shared_ptr<message::PbLogGroupWrapper> group, file::State state,
                     const kit::RecvChan<kit::Unit>& cancel);

  // A state to copy the next state to produce into: one the acknowledger
  // was done with (its strings' room kept, see message::SpareStates), or a
  // new one.
  file::State SpareState();

  // Closes the producer, ending every waiting Produce. A second Close is a
  // fatal stop ("producer already closed").
  void Close();

  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<ctx::PipelineContext> pipeline_context_;
  kit::Chan<kit::Unit> done_;
  std::atomic<bool> closed_{false};
};

std::unique_ptr<Producer> NewProducer(std::shared_ptr<ctx::PipelineContext> pipeline_context);

}  // namespace producer
