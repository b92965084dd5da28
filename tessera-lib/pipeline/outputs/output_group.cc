/*
 * Runs one task per output and carries batches from the pipeline context's channel to Publish.
 * NewOutputGroup builds the outputs, Start gives each its task, and RunWorker loops between asking
 * the consumer and publishing. Stop relies on batch_wg_, which counts the batches that workers
 * hold, to know when the outputs may be closed.
 */
#include "pipeline/outputs/output_group.h"

#include <fmt/format.h>

#include <utility>

namespace outputs {

// Members are initialised in the order the class declares them: logger_ reads the parameter before
// it is moved from, and consumer_ reads the member filled by that move.
OutputGroup::OutputGroup(std::shared_ptr<ctx::PipelineContext> pipeline_context, const common::Output& cfg)
    : logger_(pipeline_context->Logger.Named("output_group")),
      pipeline_context_(std::move(pipeline_context)),
      consumer_(consumer::NewConsumer(pipeline_context_)),
      batch_num_(cfg.BatchNum),
      batch_size_(cfg.BatchSize) {}

// Stop clears workers_, so after it, or when Start never ran, there is nothing to join.
OutputGroup::~OutputGroup() {
  // Workers refer to the group; a started group is stopped by its pipeline.
  for (const kit::Task& t : workers_) t.Join();
}

kit::Result<std::unique_ptr<OutputGroup>> NewOutputGroup(const std::string& output_name,
                                                         std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                                         const common::Output& cfg,
                                                         const EndpointResolver& resolve_endpoint,
                                                         const Registry& registry) {
  if (!resolve_endpoint) return kit::Error::New("new output group fail: no endpoint resolver");
  kit::Result<std::string> endpoint =
      resolve_endpoint(pipeline_context->AccountID, pipeline_context->Region, pipeline_context->TopicID);
  if (!endpoint.ok()) return kit::Errorf("new output group fail: {}", endpoint.error());
  std::unique_ptr<OutputGroup> group(new OutputGroup(pipeline_context, cfg));
  group->endpoint_ = std::move(*endpoint);
  // A negative WorkerNum cast to size_t would ask for a huge reservation. With zero or less the
  // loop makes no output and the group is valid but empty.
  group->outputs_.reserve(cfg.WorkerNum > 0 ? static_cast<size_t>(cfg.WorkerNum) : 0);
  for (int64_t i = 0; i < cfg.WorkerNum; ++i) {
    kit::Result<std::unique_ptr<Output>> out =
        registry.Load(static_cast<int>(i), output_name, pipeline_context, group->endpoint_);
    if (!out.ok()) return kit::Errorf("new output group fail: {}", out.error());
    group->outputs_.push_back(std::move(*out));
  }
  return group;
}

void OutputGroup::Start() {
  logger_.Infof("starting output group...");
  workers_.reserve(outputs_.size());
  for (const std::unique_ptr<Output>& out : outputs_) {
    // The task captures the plain pointer by value, because the loop's reference is gone when the
    // task runs. outputs_ is not changed after creation, so the pointer stays valid.
    Output* o = out.get();
    workers_.push_back(kit::Go(fmt::format("pipeline/output-{}", o->ID()), [this, o] { RunWorker(*o); }));
  }
  logger_.Infof("output group started");
}

void OutputGroup::RunWorker(Output& output) {
  for (;;) {
    if (kit::Error err = consumer_->Consume(batch_num_, batch_size_)) return;
    // Counted from the moment the request was taken: the event loop sends
    // its batch at once, and Stop must not close the output in between.
    batch_wg_.Add(1);
    std::optional<message::Batch> batch = pipeline_context_->BatchCh.Recv();
    // An empty result means that no batch came; the count taken above is still given back below,
    // or Stop would wait forever.
    if (batch) {
      if (kit::Error err = output.Publish(output_ctx_, *batch)) {
        logger_.Errorf("output-{} publish batch fail: {}", output.ID(), err);
      }
      // The groups go here; their list goes back for the next batches.
      if (pipeline_context_->Room) pipeline_context_->Room->Give(std::move(batch->PbLogGroupWrapperList));
    }
    batch_wg_.Done();
  }
}

void OutputGroup::CloseContext() {
  if (!output_ctx_.Closed()) output_ctx_.Close();
}

void OutputGroup::Stop() {
  logger_.Infof("stopping output group...");
  // Comes before the wait below: a worker whose sends keep failing gives up only once the context
  // is closed.
  CloseContext();
  // Makes a worker blocked in Consume return with an error, which ends its loop.
  consumer_->Close();
  logger_.Infof("close consumer successfully");
  batch_wg_.Wait();
  for (const std::unique_ptr<Output>& out : outputs_) out->Close();
  logger_.Infof("close output successfully");
  for (const kit::Task& t : workers_) t.Join();
  workers_.clear();
  logger_.Infof("output group stopped");
}

}  // namespace outputs
