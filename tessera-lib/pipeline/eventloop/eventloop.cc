#include "pipeline/eventloop/eventloop.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "basis/metric/metric_list.h"
#include "exit/exit.h"

namespace eventloop {

EventLoop::EventLoop(std::shared_ptr<ctx::PipelineContext> pipeline_context, const common::EventLoop& cfg,
                     kit::Clock& clock)
    : logger_(pipeline_context->Logger.Named("eventloop")),
      pipeline_context_(std::move(pipeline_context)),
      done_(kit::MakeChan<kit::Unit>(0)),
      buffer_(buffer::NewBuffer(pipeline_context_->StateLists)),
      max_buffer_size_(cfg.BufferSize),
      start_produce_buffer_size_(
          static_cast<int64_t>(std::ceil(static_cast<double>(cfg.BufferSize) * cfg.ContinueProduceRatio))),
      flush_num_(cfg.FlushNum),
      flush_size_(cfg.FlushSize.value),
      queue_bytes_bound_(flush_size_ > 0 ? 2 * flush_size_ : ctx::HandOff::kNoByteBound),
      flush_timeout_(cfg.FlushTimeout),
      flush_timer_(kit::NewTimer(cfg.FlushTimeout, clock)) {
  metric::TagMap tags{{"topic", pipeline_context_->TopicID}};
  event_buffer_full_ =
      metric::GlobalAgentMetricSet.GetOrCreateMetric("eventloop_full_topic", &tags, metric::MetricsType::Counter);
}

EventLoop::~EventLoop() {
  // A loop that was started is stopped by its pipeline; one that never ran
  // has no task to wait for.
  flush_timer_.Stop();
}

std::unique_ptr<EventLoop> NewEventLoop(std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                        const common::EventLoop& cfg, kit::Clock& clock) {
  return std::make_unique<EventLoop>(std::move(pipeline_context), cfg, clock);
}

void EventLoop::Start() {
  logger_.Infof("starting eventloop...");
  task_ = kit::Go("pipeline/eventloop", [this] { Run(); });
  logger_.Infof("eventloop started");
}

void EventLoop::Stop() {
  logger_.Infof("stopping eventloop...");
  if (closed_.exchange(true, std::memory_order_acq_rel)) agentexit::Fatal("eventloop already closed");
  batch_state_wg_.Wait();
  done_.Close();
  task_.Join();
  event_buffer_full_.Remove();
  logger_.Infof("eventloop stopped");
}

bool EventLoop::ShouldFlush() const {
  return (flush_num_ > 0 && buffer_->Num() >= flush_num_) || (flush_size_ > 0 && buffer_->Size() >= flush_size_);
}

void EventLoop::StartFlushTimer() {
  if (flush_timer_running_) return;
  // Reset discards an expiry that fired but was not received.
  flush_timer_.Reset(flush_timeout_);
  flush_timer_running_ = true;
}

void EventLoop::StopFlushTimer() {
  if (!flush_timer_running_) return;
  flush_timer_.Stop();
  flush_timer_running_ = false;
}

void EventLoop::HandleProducerReq(message::ProducerRequest req) {
  batch_state_wg_.Add(1);
  buffer_->Push(std::move(req.PbLogGroupWrapper), std::move(req.State));
  if (closed_.load(std::memory_order_acquire)) {
    consumers_enabled_ = true;
  } else if (ShouldFlush()) {
    consumers_enabled_ = true;
    StopFlushTimer();
  } else {
    StartFlushTimer();
  }
  // Only groups fill the buffer: a request that carries only a file state
  // (a harvester's last) holds no records, and the final states of
  // thousands of files closed at once then leave in a few batches, not in
  // one per buffer_size of them.
  if (buffer_->Groups() >= max_buffer_size_) {
    metric::EventloopBufferFull.Add(1);
    event_buffer_full_.Add(1);
    producers_enabled_ = false;
    // With producers held back nothing else can make the send due before the
    // timer; many small groups would then leave one full buffer per
    // flush_timeout and the harvesters would crawl.
    consumers_enabled_ = true;
    StopFlushTimer();
  }
}

void EventLoop::HandleConsumerReq(const message::ConsumerRequest& req, bool stopping) {
  auto [batch, state] = buffer_->Pop(req.BatchNum, req.BatchSize);
  if (state.IsEmpty()) agentexit::Fatal("popped state is empty");
  int64_t taken = static_cast<int64_t>(state.Len());
  state.Seq = seq_;
  batch.Seq = seq_;
  // The acknowledger must know the number before any output can report it.
  pipeline_context_->StateCh.Send(std::move(state));
  if (buffer_->Len() == 0) consumers_enabled_ = false;
  if (buffer_->Groups() < start_produce_buffer_size_) producers_enabled_ = true;
  // The room the batch made is the queue's before the worker takes it: the
  // worker, woken a moment ago for its request, is seldom at its receive
  // yet, and while the loop waited there a full buffer refused every group,
  // each harvester refused then waiting on ProducerReqCh for the loop to
  // wake it.
  pipeline_context_->Requests->SetRoom(Room(stopping), QueueBytes(), Ring(stopping));
  pipeline_context_->BatchCh.Send(std::move(batch));
  ++seq_;
  batch_state_wg_.Add(-taken);
}

int64_t EventLoop::Room(bool stopping) const {
  return producers_enabled_ && !stopping ? max_buffer_size_ - buffer_->Groups() : 0;
}

ctx::HandOff::RingAt EventLoop::Ring(bool stopping) const {
  // While the send of what the loop holds waits for the flush timer,
  // which takes what is queued when it fires, only a request that would
  // make it due sooner (the room filled, or the flush limits reached) wakes
  // the loop before. Otherwise (holding nothing: the first request is
  // buffered at once and starts the timer; a send due) the first request
  // wakes it.
  if (stopping || !flush_timer_running_ || consumers_enabled_ || buffer_->Len() == 0) return {};
  ctx::HandOff::RingAt ring;
  ring.Requests = ctx::HandOff::kNoByteBound;
  if (flush_num_ > 0) ring.Records = std::max<int64_t>(flush_num_ - buffer_->Num(), 1);
  if (flush_size_ > 0) ring.Bytes = std::max<int64_t>(flush_size_ - buffer_->Size(), 1);
  return ring;
}

int64_t EventLoop::QueueBytes() const {
  if (queue_bytes_bound_ == ctx::HandOff::kNoByteBound) return queue_bytes_bound_;
  return std::max<int64_t>(queue_bytes_bound_ - buffer_->Size(), 0);
}

void EventLoop::TakeQueued(message::ProducerRequest* waited) {
  std::vector<message::ProducerRequest> queued = pipeline_context_->Requests->Take(std::move(taken_));
  auto it = queued.begin();
  if (waited != nullptr) {
    for (; it != queued.end() && it->Ticket < waited->Ticket; ++it) HandleProducerReq(std::move(*it));
    HandleProducerReq(std::move(*waited));
  }
  for (; it != queued.end(); ++it) HandleProducerReq(std::move(*it));
  // Handed back at the next take, so the queue keeps its memory.
  taken_ = std::move(queued);
}

void EventLoop::Run() {
  // Woken by harvesters, workers and its timer, it takes its turn once its
  // waker waits: on one processor a loop that preempted a harvester handing
  // on a group, or a worker taking its batch, cost the waker a second switch.
  (void)kit::NoWakePreemption();
  ctx::HandOff& requests = *pipeline_context_->Requests;
  // Set once done is raised. Stop raises it only when every taken group has
  // left; a request taken in the same instant (a Produce racing with the
  // producer's Close) is still sent before the task ends, and so is every
  // request still queued then: the queue is closed and taken at once.
  bool stopping = false;
  requests.SetRoom(Room(stopping), QueueBytes(), Ring(stopping));
  for (;;) {
    kit::RecvChan<kit::Unit> done = stopping ? kit::RecvChan<kit::Unit>() : kit::RecvChan<kit::Unit>(done_);
    kit::RecvChan<message::ConsumerRequest> consumers =
        consumers_enabled_ ? kit::RecvChan<message::ConsumerRequest>(pipeline_context_->ConsumerReqCh)
                           : kit::RecvChan<message::ConsumerRequest>();
    kit::RecvChan<message::ProducerRequest> producers =
        producers_enabled_ && !stopping && requests.ListenOnChannel()
            ? kit::RecvChan<message::ProducerRequest>(pipeline_context_->ProducerReqCh)
            : kit::RecvChan<message::ProducerRequest>();
    kit::RecvChan<kit::Unit> bell = stopping ? kit::RecvChan<kit::Unit>() : requests.Bell();
    kit::RecvChan<kit::TimePoint> timer = flush_timer_running_ ? flush_timer_.C() : kit::RecvChan<kit::TimePoint>();
    kit::Select(kit::RecvCase(done,
                              [&] {
                                stopping = true;
                                for (message::ProducerRequest& req : requests.Close())
                                  HandleProducerReq(std::move(req));
                                consumers_enabled_ = buffer_->Len() > 0;
                              }),
                kit::RecvCase(consumers, [&](message::ConsumerRequest req, bool) { HandleConsumerReq(req, stopping); }),
                kit::RecvCase(producers, [&](message::ProducerRequest req, bool) { TakeQueued(&req); }),
                kit::RecvCase(bell, [&] { TakeQueued(nullptr); }), kit::RecvCase(timer, [&] {
                  // The requests queued since the first one are due with it.
                  TakeQueued(nullptr);
                  flush_timer_running_ = false;
                  if (buffer_->Len() > 0) consumers_enabled_ = true;
                }));
    requests.SetRoom(Room(stopping), QueueBytes(), Ring(stopping));
    if (stopping && buffer_->Len() == 0) return;
  }
}

}  // namespace eventloop
