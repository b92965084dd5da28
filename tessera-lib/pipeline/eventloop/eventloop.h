// The batching event loop of a topic pipeline.
//
// One task owns the pipeline's batch buffer. It takes producer requests
// (groups and their file states) from the harvesters, all that are queued
// at each wake (ctx::HandOff) or one at a time from ProducerReqCh, which
// holds the producers that wait for room, decides when the
// buffered groups are due to be sent, and on an output worker's request cuts
// a batch, numbers it with the next sequence number (0, 1, 2, ... without
// gaps), hands its file states to the acknowledger and then the batch itself
// to the requesting worker.
//
// A send is due when the buffered records reach `flush_num`, the buffered
// bytes reach `flush_size`, or the flush timer (at most `flush_timeout`
// after the first group waiting) has fired; until then worker requests are
// not taken. At `buffer_size` buffered groups producer requests are no
// longer taken, which holds the harvesters back in Produce, and a send is due
// at once (waiting for the timer would only stall them); producer requests
// are taken again below ceil(`buffer_size` * `continue_produce_ratio`).
// Requests that carry only a file state (a harvester's last) count as no
// group: the final states of many files closed at once gather in the
// buffer and leave together in one batch when it is due.
// While a send waits for the flush timer, queued requests wake the loop
// only where they would make it due sooner (the buffer's room filled, the
// flush limits reached); the timer takes the others when it fires.
// Requests are queued without a wait (ctx::HandOff) only while the buffer
// and the queue hold less than two sends' worth of bytes (2 x `flush_size`):
// beyond it the outputs are behind, and a harvester waits until the loop
// takes its group, rather than reading on into the quota stock with group
// after group queued.
//
// Life cycle: NewEventLoop (flush timer armed), Start, Stop. Stop must come
// after the producer is closed: it waits until every taken group has left
// in a batch, which needs running output workers; then the loop closes the
// request queue, buffers what it still held and ends once that has left
// too.
//
// Thread safety: Start and Stop from one controlling task; the loop's state
// is touched only by the loop task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "basis/metric/agent_metric.h"
#include "common/config.h"
#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "kit/waitgroup.h"
#include "pipeline/buffer/buffer.h"
#include "pipeline/ctx/pipeline_context.h"

namespace eventloop {

class EventLoop {
 public:
  // Reads the settings of `cfg`; timers run on `clock`, which must outlive
  // the loop.
  EventLoop(std::shared_ptr<ctx::PipelineContext> pipeline_context, const common::EventLoop& cfg,
            kit::Clock& clock = kit::SystemClock());
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  void Start();
  // Waits until every taken group left in a batch, then ends the loop task.
  // A second Stop is a fatal stop ("eventloop already closed").
  void Stop();

  // The per-topic counter "eventloop_full_topic".
  const metric::AgentMetric& EventBufferFull() const { return event_buffer_full_; }

 private:
  void Run();
  void HandleProducerReq(message::ProducerRequest req);
  // Buffers every request queued on the context's hand-off and, in its
  // place among them, `waited` (one taken from ProducerReqCh; may be null).
  void TakeQueued(message::ProducerRequest* waited);
  // The room for producers' requests: what the buffer lacks of its size
  // while producers are taken, else none.
  int64_t Room(bool stopping) const;
  // The bytes the queue may hold: what the buffer lacks of its bound.
  int64_t QueueBytes() const;
  // When a request queued must wake the loop.
  ctx::HandOff::RingAt Ring(bool stopping) const;
  // Cuts the batch a worker asked for and hands it on; `stopping` as for
  // Room.
  void HandleConsumerReq(const message::ConsumerRequest& req, bool stopping);
  bool ShouldFlush() const;
  void StartFlushTimer();
  void StopFlushTimer();

  logp::Logger logger_;
  std::shared_ptr<ctx::PipelineContext> pipeline_context_;
  std::atomic<bool> closed_{false};
  kit::Chan<kit::Unit> done_;
  kit::Task task_;
  uint64_t seq_ = 0;
  kit::WaitGroup batch_state_wg_;
  std::unique_ptr<buffer::Buffer> buffer_;
  // The list of requests taken last, moved from, whose memory the hand-off
  // queues the next ones in (ctx::HandOff::Take).
  std::vector<message::ProducerRequest> taken_;
  int64_t max_buffer_size_;
  int64_t start_produce_buffer_size_;
  int64_t flush_num_;
  int64_t flush_size_;
  // Buffered and queued bytes below which requests are queued.
  int64_t queue_bytes_bound_;
  kit::Duration flush_timeout_;
  kit::Timer flush_timer_;
  bool flush_timer_running_ = true;
  // The loop task's switches.
  bool producers_enabled_ = true;
  bool consumers_enabled_ = false;
  metric::AgentMetric event_buffer_full_;
};

std::unique_ptr<EventLoop> NewEventLoop(std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                        const common::EventLoop& cfg, kit::Clock& clock = kit::SystemClock());

}  // namespace eventloop
