/*
 * Passes output workers' batch requests to the event loop over the context's request channel, and
 * lets Close release those that wait. Closing sets a flag for later calls and closes a channel for
 * calls already blocked.
 */
#include "pipeline/consumer/consumer.h"

#include <utility>

#include "exit/exit.h"

namespace consumer {
namespace {

class ConsumerImpl final : public Consumer {
 public:
  explicit ConsumerImpl(std::shared_ptr<ctx::PipelineContext> pipeline_context)
      : pipeline_context_(std::move(pipeline_context)), done_(kit::MakeChan<kit::Unit>(0)) {}

  void Close() override {
    // The exchange lets one caller alone go on to close the channel.
    if (closed_.exchange(true, std::memory_order_acq_rel)) agentexit::Fatal("consumer already closed");
    done_.Close();
  }

  kit::Error Consume(int64_t max_num, int64_t max_size) override {
    // Turns away later calls before Select could offer another request.
    if (closed_.load(std::memory_order_acquire)) return ErrConsumerClosed;
    kit::Error err;
    kit::Select(kit::SendCase(pipeline_context_->ConsumerReqCh, message::ConsumerRequest{max_num, max_size}),
                kit::RecvCase(done_, [&] { err = ErrConsumerClosed; }));
    return err;
  }

 private:
  std::shared_ptr<ctx::PipelineContext> pipeline_context_;
  kit::Chan<kit::Unit> done_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Consumer> NewConsumer(std::shared_ptr<ctx::PipelineContext> pipeline_context) {
  return std::make_unique<ConsumerImpl>(std::move(pipeline_context));
}

}  // namespace consumer
