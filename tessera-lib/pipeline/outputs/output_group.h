// The output workers of a topic pipeline.
//
// An output group runs `output.worker_num` worker tasks, each with its own
// output made by name from the output registry. A worker asks the event loop
// for a batch through the group's consumer (at most `output.batch_num`
// records and `output.batch_size` bytes), receives it, and hands it to its
// output's Publish; so at most worker_num batches of a pipeline are in
// flight. The published batch's groups are let go on the worker, and their
// emptied list goes back to the pipeline's batch room. The log-service endpoint of the topic is resolved once, when the
// group is made, by the injected resolver.
//
// Life cycle: NewOutputGroup (outputs made, nothing running), Start,
// CloseContext, Stop. A stopping pipeline calls CloseContext before it stops
// its event loop: from then on outputs give up failing sends after their
// close time-out instead of retrying for as long as the service fails, so
// the event loop's stop, which waits for the workers to take every buffered
// group, ends even during an outage. Stop comes after the event loop has
// stopped: it closes the output context (unless CloseContext did), closes
// the consumer, waits until every batch held by a worker has been published
// and reported, closes every output and waits for the workers to end.
//
// Thread safety: Start, CloseContext and Stop from one controlling task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/waitgroup.h"
#include "pipeline/consumer/consumer.h"
#include "pipeline/ctx/pipeline_context.h"
#include "pipeline/outputs/output.h"

namespace outputs {

// Resolves the endpoint to which a topic's batches go, from the account id,
// region and topic id.
using EndpointResolver = std::function<kit::Result<std::string>(
    const std::string& account_id, const std::string& region, const std::string& topic_id)>;

class OutputGroup {
 public:
  OutputGroup(const OutputGroup&) = delete;
  OutputGroup& operator=(const OutputGroup&) = delete;
  ~OutputGroup();

  void Start();
  // Closes the output context; later calls do nothing.
  void CloseContext();
  void Stop();

  const std::string& Endpoint() const { return endpoint_; }
  // The outputs in worker-index order.
  const std::vector<std::unique_ptr<Output>>& Outputs() const { return outputs_; }

 private:
  friend kit::Result<std::unique_ptr<OutputGroup>> NewOutputGroup(const std::string&,
                                                                  std::shared_ptr<ctx::PipelineContext>,
                                                                  const common::Output&, const EndpointResolver&,
                                                                  const Registry&);
  OutputGroup(std::shared_ptr<ctx::PipelineContext> pipeline_context, const common::Output& cfg);
  void RunWorker(Output& output);

  logp::Logger logger_;
  std::shared_ptr<ctx::PipelineContext> pipeline_context_;
  std::vector<kit::Task> workers_;
  kit::WaitGroup batch_wg_;
  std::unique_ptr<consumer::Consumer> consumer_;
  std::vector<std::unique_ptr<Output>> outputs_;
  OutputContext output_ctx_;
  std::string endpoint_;
  int64_t batch_num_;
  int64_t batch_size_;
};

// Resolves the endpoint, then makes `cfg.WorkerNum` outputs named
// `output_name`. Errors: "new output group fail: <cause>" for a failed
// resolution or the first output that cannot be made.
kit::Result<std::unique_ptr<OutputGroup>> NewOutputGroup(const std::string& output_name,
                                                         std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                                         const common::Output& cfg,
                                                         const EndpointResolver& resolve_endpoint,
                                                         const Registry& registry);

}  // namespace outputs
