// The record that the components of one topic pipeline share.
//
// A PipelineContext carries the tenant's identity, the pipeline's logger, the
// tenant's status counters and the six queues that connect the harvesters
// (through the producer), the event loop, the output workers and the
// acknowledger:
//
//   ProducerReqCh  producer       -> event loop     a group and its file state
//   ConsumerReqCh  output worker  -> event loop     a request for one batch
//   BatchCh        event loop     -> output worker  the batch cut for it
//   StateCh        event loop     -> acknowledger   the batch's file states
//   SeqCh          output         -> acknowledger   batch sent
//   FailSeqCh      output         -> acknowledger   batch dropped
//
// Every queue has capacity 0: a sender waits until its receiver takes the
// item, which is what keeps a batch's states ahead of its send reports and
// lets the event loop hold harvesters back. No queue is ever closed.
//
// Beside ProducerReqCh, the producer queues requests on `Requests` (see
// hand_off.h) while the event loop has room for them; ProducerReqCh is the
// road of the requests that wait. `Room` (see batch_room.h) holds the
// emptied lists of the batches gone, which the event loop cuts the next
// ones into.
//
// Ownership: one context per pipeline, shared (std::shared_ptr) by all its
// components; it lives as long as the longest of them. Thread safety: the
// fields are set at construction and only read afterwards; the queues are
// safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "basis/logp/global.h"
#include "basis/logp/logger.h"
#include "common/message/pipeline_request.h"
#include "kit/chan.h"
#include "monitor/metric/account_status.h"
#include "pipeline/ctx/batch_room.h"
#include "pipeline/ctx/hand_off.h"

namespace ctx {

struct PipelineContext {
  // Child "pipeline" of the root logger with the fields account_id,
  // topic_id and uuid (the first 10 characters of a random UUID, telling
  // two pipelines of one topic apart).
  logp::Logger Logger;
  std::string AccountID;
  std::string Region;
  std::string TopicID;
  // The tenant's status counters; may be null in tests.
  std::shared_ptr<metric::AccountStatus> StatusMetric;

  kit::Chan<message::ProducerRequest> ProducerReqCh;
  std::shared_ptr<HandOff> Requests;
  kit::Chan<message::ConsumerRequest> ConsumerReqCh;
  kit::Chan<uint64_t> SeqCh;
  kit::Chan<uint64_t> FailSeqCh;
  kit::Chan<message::Batch> BatchCh;
  kit::Chan<message::State> StateCh;
  // May be null (then every batch's lists are new).
  std::shared_ptr<BatchRoom> Room;
};

// A new context with six new queues of capacity 0, a request queue
// without room until an event loop runs, and an empty batch room. `root` is the logger the
// pipeline's logger derives from (the process-wide root by default).
std::shared_ptr<PipelineContext> NewPipelineContext(std::string account_id, std::string region, std::string topic_id,
                                                    std::shared_ptr<metric::AccountStatus> status_metric,
                                                    const logp::Logger& root = logp::RootLogger());

}  // namespace ctx
