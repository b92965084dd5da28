// The "quill" output: the sender at the end of every topic pipeline.
//
// Each output worker of a topic's output group owns one quill::Output. For
// every batch, Publish joins the batch's log groups into one log-group list,
// encodes and compresses it, re-packs a list whose encoding is above
// `max_pb_log_group_list_size`, passes the network-bandwidth rate limiter and
// sends each list with put_logs to the endpoint the group resolved. Answers:
//   - 200: the list is done;
//   - a size answer (400 "LogSizeTooLarge", "TooManyLogs",
//     "LogGroupListSizeTooLarge", "BodySizeTooLarge", or "InvalidArgument"
//     about "x-quill-bodyrawsize"): the list is split into one-record lists
//     once; a one-record list refused again is dropped;
//   - 429: "send log too fast"; logged the first time and every
//     `logging.output_quill_429_trigger_value`-th time in one batch, with an
//     alarm for each;
//   - 403: the credentials were refused: logged with the send-failure alarm
//     each time (the request core has already made the tenant's provider
//     forget its credentials), not counted with the 429 answers;
//   - 404 whose code holds "TopicNotExist": the back-off jumps to its
//     maximum;
//   - anything else, and failures without an answer: retried.
// Every failure backs off (1 s at first, growing by up to 1 s per failure, at
// most 10 s; a success starts again at 1 s) and is retried without limit
// while the output context is open; its close ends a back-off under way.
// Once it is closed (the group stops),
// failed sends back off for at most the initial delay, never past the close
// deadline, which starts at the first failure after the close and lasts
// `output.close_timeout`; when it has passed, the batch is dropped.
//
// Every batch is handed back exactly once before Publish returns: its
// sequence number goes to SeqCh (sent, or given up for good: records
// discarded by the rate limiter, refused as too large even alone, or not
// encodable, which are counted as dropped) or to FailSeqCh (the close
// deadline passed). Both queues have capacity 0, so Publish waits for the
// acknowledger. After the hand-back the batch's memory quota goes back,
// without waiting.
//
// Thread safety: an Output is used by its own worker task only and takes no
// lock. What it shares (tenant counters, agent metrics, alarms, the rate
// limiter, the quota queue) is safe for concurrent use.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "basis/logp/count_logger.h"
#include "basis/logp/logger.h"
#include "basis/metric/agent_metric.h"
#include "common/config.h"
#include "common/credentials/provider_map.h"
#include "common/message/pb_log_group_list_wrapper.h"
#include "common/message/pipeline_request.h"
#include "common/util/marshal_buf.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/timer.h"
#include "pipeline/ctx/pipeline_context.h"
#include "pipeline/outputs/output.h"
#include "resource/quota.h"
#include "resource/ratelimiter/ratelimiter.h"

namespace quillapi {
class Client;
}

namespace quill {

// The name the output is registered under.
inline constexpr const char* kName = "quill";

// The name of the network-bandwidth limiter in the rate-limiter table.
inline constexpr std::string_view kNetBandwidthRateLimiter = "net_bandwidth_rate_limiter";

// Returned by Publish after the batch was dropped at the close deadline.
inline const kit::Error& ErrPublishTimeoutWhenClosing = kit::Sentinel("output publish timeout when closing");

// The back-off durations.
struct Delays {
  kit::Duration Init{};      // after a success, and the first sleep
  kit::Duration Max{};       // the longest sleep; a missing topic waits this long
  kit::Duration Increase{};  // the most a failure adds to the next sleep
};

// The process-wide back-off durations, computed once from the built-in
// defaults of `output.quill` (whole part of init_delay, max_delay and
// increase_delay, each times time_unit): 1 s, 10 s and 1 s. Values in the
// configuration file do not change them.
const Delays& ProcessDelays();

// Where an output's lists go. The sender is the one source of the bodies'
// compression: the output compresses every body as CompressType says, and
// the sender names the same type in the request, so the two always agree.
class Sender {
 public:
  virtual ~Sender() = default;
  // output.quill.compress_type of the bodies given to Send.
  virtual const std::string& CompressType() const = 0;
  // Sends one list with the batch's hash key; no error when the service
  // took it, a quillapi::Error for any other answer. Called by the
  // output's worker task only.
  virtual kit::Error Send(const message::PbLogGroupListWrapper& list, const std::string& hash_key) = 0;
};

// The agent's sender: put_logs of the pipeline's topic to `endpoint`
// through the log-service client `client`, for the tenant of the
// pipeline's account and region, looked up in `tenants` at each send (the
// reloader may replace it). `client` and `tenants` must outlive it.
std::shared_ptr<Sender> NewPutLogsSender(quillapi::Client& client, credentials::ProviderMap& tenants,
                                         const ctx::PipelineContext& pipeline_context, std::string endpoint,
                                         std::string compress_type);

// What an output is made with besides its worker index, context and
// endpoint. Everything borrowed must outlive the output.
struct Options {
  kit::Clock* clock = &kit::SystemClock();
  Delays delays = ProcessDelays();
  // Where the lists go, and how their bodies are compressed.
  std::shared_ptr<Sender> sender;
  // A random fraction in [0, 1) for the back-off growth; empty: the
  // output's own generator.
  std::function<double()> random_fraction;
  // Where quota goes back: booked at once where the books allow it (see
  // resource::Quota::ReturnHeld), so that a batch sent wakes no allocator.
  resource::Quota quota;
  // The rate limiters by name (the network limiter is looked up at each
  // send).
  const ratelimiter::RateLimiterMap* rate_limiters = nullptr;
  // The configuration (max_pb_log_group_list_size, output.close_timeout,
  // the rate limiter's policy and log interval), read at the time of use.
  const common::Config* config = nullptr;
};

// The classification of one send attempt: exactly one kind.
class PutLogsResult {
 public:
  enum class Kind {
    kOK,
    kDiscarded,  // refused by the rate limiter; nothing was sent
    kOther,
    kTooManyRequests,
    kForbidden,
    kTopicNotExist,
    kLogSizeTooLarge,
    kTooManyLogs,
    kLogGroupListSizeTooLarge,
    kInvalidBodyRawSize,
    kBodySizeTooLarge,
  };
  explicit PutLogsResult(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  bool IsOK() const { return kind_ == Kind::kOK; }
  bool IsDiscarded() const { return kind_ == Kind::kDiscarded; }
  bool IsOther() const { return kind_ == Kind::kOther; }
  bool IsTooManyRequests() const { return kind_ == Kind::kTooManyRequests; }
  bool IsForbidden() const { return kind_ == Kind::kForbidden; }
  bool IsTopicNotExist() const { return kind_ == Kind::kTopicNotExist; }
  // One of the five answers that the list (or a record of it) is too large.
  bool IsSizeResult() const { return kind_ >= Kind::kLogSizeTooLarge; }
  // Whether the front list is finished with (sent, discarded or too large).
  bool Done() const { return IsOK() || IsDiscarded() || IsSizeResult(); }

 private:
  Kind kind_;
};

// Records and record bytes (sum of the encoded record sizes) of a list.
struct RecordCount {
  int64_t Num = 0;
  int64_t Size = 0;
};
RecordCount CountRecords(const message::PbLogGroupListWrapper& list);

// The lists of one Publish call still to send, front first, and every body
// buffer they took from the marshal-buffer pool.
class UnsentLogGroupLists {
 public:
  UnsentLogGroupLists() = default;
  UnsentLogGroupLists(const UnsentLogGroupLists&) = delete;
  UnsentLogGroupLists& operator=(const UnsentLogGroupLists&) = delete;
  ~UnsentLogGroupLists() { ReleaseAll(); }

  void Push(std::shared_ptr<message::PbLogGroupListWrapper> list) { lists_.push_back(std::move(list)); }
  // The next list to send, or null.
  message::PbLogGroupListWrapper* Fetch() const { return lists_.empty() ? nullptr : lists_.front().get(); }
  void PopFront() { lists_.pop_front(); }
  // Removes the front list and hands it over; the queue must not be empty.
  std::shared_ptr<message::PbLogGroupListWrapper> TakeFront() {
    auto front = std::move(lists_.front());
    lists_.pop_front();
    return front;
  }
  bool empty() const { return lists_.empty(); }
  size_t size() const { return lists_.size(); }

  // Keeps a body buffer until ReleaseAll; a buffer without storage is not
  // kept.
  void TrackPooledBuf(util::MarshalBuf buf);
  // Gives every kept buffer back to the pool.
  void ReleaseAll();
  size_t pooled_bufs() const { return pooled_bufs_.size(); }

 private:
  std::deque<std::shared_ptr<message::PbLogGroupListWrapper>> lists_;
  std::vector<util::MarshalBuf> pooled_bufs_;
};

class Output final : public outputs::Output {
 public:
  Output(int id, std::shared_ptr<ctx::PipelineContext> pipeline_context, std::string endpoint, Options options = {});
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Close() override {}
  int ID() const override { return id_; }
  // Sends the batch; see the top of this file. No error after the batch was
  // acknowledged, the encoder's error after a batch that could not be
  // encoded was acknowledged, ErrPublishTimeoutWhenClosing after it was
  // dropped.
  kit::Error Publish(outputs::OutputContext& output_context, const message::Batch& batch) override;

  // The back-off that the next failure sleeps.
  kit::Duration duration() const { return duration_; }

 private:
  // Per-call state of Publish.
  struct Call;

  void ACK(const message::Batch& batch);
  void Drop(const message::Batch& batch);
  // Sleeps d on the reused back-off timer, or until `wake` is raised (a nil
  // channel never is).
  void Sleep(kit::Duration d, const kit::RecvChan<kit::Unit>& wake = {});
  // Sleeps the current back-off, or until the output context closes, and
  // grows it for the next time.
  void Wait(const outputs::OutputContext& output_context);
  void ReturnQuota(int64_t n);
  // The network-bandwidth check of one list.
  bool CanSendReq(const message::PbLogGroupListWrapper& list);
  PutLogsResult NewPutLogsResult(Call& call, const kit::Error& err);
  // Encodes and compresses each list and queues the good ones; a list that
  // fails is counted, logged and its records counted as dropped.
  void EncodeAndQueue(Call& call, std::vector<std::shared_ptr<message::PbLogGroupListWrapper>> lists);
  // Replaces the front list by the batch packed into lists within the list
  // size limit when its encoding is above it. True when it did.
  bool CheckAndSplit(Call& call, const message::Batch& batch);
  void HandlePutLogsResult(Call& call, const PutLogsResult& result);
  // The way out of Publish after the hand-back: buffers back to the pool,
  // quota back, the send counters of an acknowledged batch, the too-long
  // check.
  void Finish(Call& call, const message::Batch& batch, bool acknowledged);
  const common::Config& Config() const;
  void AddAlarm(std::string_view code, std::string_view rule_id, const std::string& message) const;

  const int id_;
  std::shared_ptr<ctx::PipelineContext> pipeline_context_;
  const std::string endpoint_;
  Options opts_;
  kit::Clock& clock_;
  logp::Logger logger_;
  std::optional<metric::AgentMetric> put_logs_raw_bytes_;  // "put_logs_raw_bytes" of the topic, on first use

  kit::Timer backoff_timer_;  // made on the first sleep
  kit::Duration duration_;
  std::optional<kit::TimePoint> close_deadline_;  // set at the first failure after the close
  kit::TimePoint last_reach_limit_time_{};        // zero: never
  std::mt19937_64 rng_;
};

// Registers as "quill" in `registry`, unless the name is taken already, a
// factory of outputs made with `options` (its sender unset) that send with
// a NewPutLogsSender through `client` over `tenants`, compressed as
// `options.config` says. The factory never fails.
void Register(outputs::Registry& registry, const Options& options, quillapi::Client& client,
              credentials::ProviderMap& tenants);

}  // namespace quill
