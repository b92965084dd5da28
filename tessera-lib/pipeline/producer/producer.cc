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
  // The request is the send case's own: when another case wins, only it is
  // lost, and the caller still has its group handle.
  kit::Error err;
  kit::Select(
      kit::SendCase(pipeline_context_->ProducerReqCh, message::ProducerRequest{std::move(group), std::move(state)}),
      kit::RecvCase(cancel, [&] { err = ErrConfigPipelineClosed; }),
      kit::RecvCase(done_, [&] { err = ErrProducerClosed; }));
  return err;
}

void Producer::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) agentexit::Fatal("producer already closed");
  done_.Close();
}

}  // namespace producer
