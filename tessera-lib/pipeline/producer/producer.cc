#include "pipeline/producer/producer.h"

#include <utility>

#include "exit/exit.h"

namespace producer {

Producer::Producer(std::shared_ptr<ctx::PipelineContext> pipeline_context)
    : pipeline_context_(std::move(pipeline_context)), done_(kit::MakeChan<kit::Unit>(0)) {}

std::unique_ptr<Producer> NewProducer(std::shared_ptr<ctx::PipelineContext> pipeline_context) {
  return std::make_unique<Producer>(std::move(pipeline_context));
}

kit::Error Producer::Produce(std::shared_ptr<message::PbLogGroupWrapper> group, file::State state,
                             const kit::RecvChan<kit::Unit>& cancel) {
  if (Closed()) return ErrProducerClosed;
  // The request holds the caller's group handle and its own state: when
  // another case wins, only the request is lost, and the caller still has
  // its group. Sent from where it lies: a second copy inside the case
  // would deepen the frame every waiting harvester parks with.
  message::ProducerRequest request{std::move(group), std::move(state)};
  // Queued while the event loop has room: no wait for its task.
  if (pipeline_context_->Requests->TryPush(request)) return kit::Error();
  // Taken after what this producer queued before, before what it queues
  // once this call returns.
  request.Ticket = pipeline_context_->Requests->NextTicket();
  kit::Error err;
  kit::Select(kit::SendCaseFrom(pipeline_context_->ProducerReqCh, request),
              kit::RecvCase(cancel, [&] { err = ErrConfigPipelineClosed; }),
              kit::RecvCase(done_, [&] { err = ErrProducerClosed; }));
  return err;
}

file::State Producer::SpareState() {
  return pipeline_context_->SpareStates ? pipeline_context_->SpareStates->Get() : file::State();
}

void Producer::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) agentexit::Fatal("producer already closed");
  done_.Close();
}

}  // namespace producer
