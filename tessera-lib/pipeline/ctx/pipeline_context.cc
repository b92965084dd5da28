/*
 * Builds the context that a pipeline's components share: first the tagged logger, then the
 * identity fields, then fresh queues and lists. No task is started here, and a send on one of
 * these channels waits until some component receives.
 */
#include "pipeline/ctx/pipeline_context.h"

#include <utility>

#include "common/tessera/tessera.h"

namespace ctx {

std::shared_ptr<PipelineContext> NewPipelineContext(std::string account_id, std::string region, std::string topic_id,
                                                    std::shared_ptr<metric::AccountStatus> status_metric,
                                                    const logp::Logger& root) {
  auto c = std::make_shared<PipelineContext>();
  // The random source failing leaves the tag empty; the pipeline works the
  // same without it.
  kit::Result<std::string> uuid = tessera::NewUUID();
  std::string tag = uuid.ok() ? uuid->substr(0, 10) : std::string();
  // Must come before the moves below, which may leave account_id and topic_id empty; the logger
  // would then carry blank fields.
  c->Logger = root.Named("pipeline").With("account_id", account_id, "topic_id", topic_id, "uuid", tag);
  c->AccountID = std::move(account_id);
  c->Region = std::move(region);
  c->TopicID = std::move(topic_id);
  c->StatusMetric = std::move(status_metric);
  c->ProducerReqCh = kit::MakeChan<message::ProducerRequest>(0);
  c->Requests = std::make_shared<HandOff>();
  c->ConsumerReqCh = kit::MakeChan<message::ConsumerRequest>(0);
  c->SeqCh = kit::MakeChan<uint64_t>(0);
  c->FailSeqCh = kit::MakeChan<uint64_t>(0);
  c->BatchCh = kit::MakeChan<message::Batch>(0);
  c->StateCh = kit::MakeChan<message::State>(0);
  c->Room = std::make_shared<BatchRoom>();
  return c;
}

}  // namespace ctx
