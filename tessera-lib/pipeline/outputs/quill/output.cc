/*
 * Sends a worker's batches as put-logs requests and decides for each list whether to retry, split
 * or give up. Publish joins the batch's groups into one list, encodes it and queues it, then works
 * on the front of the queue until it is empty. NewPutLogsResult turns each answer into a kind, and
 * HandlePutLogsResult keeps, removes or splits the front accordingly. Finish settles buffers,
 * quota and counters of a non-empty batch. The back-off, its timer and the close deadline live
 * across calls without a lock, so one task must drive an output.
 */
#include "pipeline/outputs/quill/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "basis/logp/alarm_logger.h"
#include "basis/logp/global.h"
#include "basis/metric/metric_list.h"
#include "common/quillapi/error.h"
#include "common/quillapi/http_client.h"
#include "common/quillapi/put_logs.h"
#include "common/util/marshal_compress.h"
#include "kit/duration.h"
#include "resource/quota.h"

namespace quill {

namespace {

constexpr std::string_view kSendLogFailedAlarm = "SEND_LOG_FAILED_ALARM";
constexpr std::string_view kSendLogExceedAlarm = "SEND_LOG_EXCEED_ALARM";
constexpr std::string_view kSendLogTooLongAlarm = "SEND_LOG_TOO_LONG_ALARM";

// A list still unsent this long after its first record was read raises the
// too-long alarm.
constexpr kit::Duration kTooLong = std::chrono::seconds(60);
// The shortest back-off after the close, should the initial delay be 0.
constexpr kit::Duration kMinCloseBackoff = std::chrono::milliseconds(100);

kit::Duration Scaled(double factor, kit::Duration unit) {
  // The fraction is dropped before the multiplication (0.5 gives 0).
  return unit * static_cast<int64_t>(std::trunc(factor));
}

// Marshalling and compressing share one error field; the code in raw_length tells which step
// failed. Asked only when r.err is set.
bool IsMarshalFailure(const util::MarshalBufResult& r) { return r.raw_length == util::MarshalFailCode; }

}  // namespace

// Computed once, at the first call, from the defaults of the settings type and not from a loaded
// configuration. The initialisation of a local static is thread-safe, so outputs may ask at the
// same time.
const Delays& ProcessDelays() {
  static const Delays delays = [] {
    const common::QUILL defaults{};
    return Delays{Scaled(defaults.InitDelay, defaults.TimeUnit), Scaled(defaults.MaxDelay, defaults.TimeUnit),
                  Scaled(defaults.IncreaseDelay, defaults.TimeUnit)};
  }();
  return delays;
}

// Walks the records themselves, so it works for a split part as well as for a whole list. Null
// groups and null records are passed over.
RecordCount CountRecords(const message::PbLogGroupListWrapper& list) {
  RecordCount c;
  for (const std::shared_ptr<proto::LogGroup>& g : list.PbLogGroupList()->LogGroups) {
    if (!g) continue;
    for (const std::shared_ptr<proto::Log>& record : g->Logs) {
      if (!record) continue;
      ++c.Num;
      c.Size += record->Size();
    }
  }
  return c;
}

// Takes ownership of the buffer behind a list's body. A body is set from a span of it, so the
// buffer is held until ReleaseAll, even when its own list has left the queue.
void UnsentLogGroupLists::TrackPooledBuf(util::MarshalBuf buf) {
  if (buf.has_storage()) pooled_bufs_.push_back(std::move(buf));
}

// Empties the vector after handing the buffers back, so a second call releases nothing twice.
void UnsentLogGroupLists::ReleaseAll() {
  for (util::MarshalBuf& buf : pooled_bufs_) util::ReleaseMarshalBuf(std::move(buf));
  pooled_bufs_.clear();
}

// The state of one Publish, made anew for each batch so that losses and 429 answers of one batch
// never count against the next.
struct Output::Call {
  // The batch's groups joined into one list.
  std::shared_ptr<message::PbLogGroupListWrapper> list;
  UnsentLogGroupLists unsent;
  // 429 answers so far in this call, and the logger that writes every N-th
  // of them (made at the first).
  int64_t current429_value = 0;
  std::optional<logp::CountLogger> throttled_log;
  // Records given up for good: discarded by the rate limiter, refused as
  // too large even alone, or not encodable.
  RecordCount dropped;
};

// clock_ and duration_ read opts_, and logger_ reads pipeline_context_, so the class must declare
// those two before their readers. The options' clock is dereferenced here and must not be null.
Output::Output(int id, std::shared_ptr<ctx::PipelineContext> pipeline_context, std::string endpoint, Options options)
    : id_(id),
      pipeline_context_(std::move(pipeline_context)),
      endpoint_(std::move(endpoint)),
      opts_(std::move(options)),
      clock_(*opts_.clock),
      logger_(pipeline_context_->Logger.Named("quill").With("output_id", id)),
      duration_(opts_.delays.Init),
      rng_(std::random_device{}()) {}

const common::Config& Output::Config() const { return *opts_.config; }

// Each path through Publish ends in one call of either this or Drop, never both.
void Output::ACK(const message::Batch& batch) { pipeline_context_->SeqCh.Send(batch.Seq); }

void Output::Drop(const message::Batch& batch) { pipeline_context_->FailSeqCh.Send(batch.Seq); }

void Output::ReturnQuota(int64_t n) { opts_.quota.ReturnHeld(n); }

// Does nothing when the pipeline has no status metric.
void Output::AddAlarm(std::string_view code, std::string_view rule_id, const std::string& message) const {
  if (pipeline_context_->StatusMetric) {
    pipeline_context_->StatusMetric->Alarm().AddAlarm(code, pipeline_context_->TopicID, rule_id, message);
  }
}

// Blocks for d, or until wake is raised. One timer serves the output's whole life: made by the
// first sleep, reset by later ones.
void Output::Sleep(kit::Duration d, const kit::RecvChan<kit::Unit>& wake) {
  if (!backoff_timer_) {
    backoff_timer_ = kit::NewTimer(d, clock_);
  } else {
    backoff_timer_.Reset(d);
  }
  bool woken = false;
  kit::Select(kit::RecvCase(backoff_timer_.C(), [] {}), kit::RecvCase(wake, [&] { woken = true; }));
  // A wake can leave the timer running; it is stopped so that an old expiry does not end the next
  // sleep early.
  if (woken) backoff_timer_.Stop();
}

// Sleeps for the present back-off and sets the next, longer one. With a back-off of 1 s, an
// increase of 5 s and a fraction of 0.4, it sleeps 1 s and leaves 3 s for the next failure. The
// random part keeps outputs that failed together from retrying in step.
void Output::Wait(const outputs::OutputContext& output_context) {
  const kit::Duration d = duration_;
  const double fraction =
      opts_.random_fraction ? opts_.random_fraction() : std::uniform_real_distribution<double>(0, 1)(rng_);
  const auto grow = static_cast<int64_t>(fraction * static_cast<double>(opts_.delays.Increase.count()));
  duration_ = d + kit::Duration(grow);
  if (duration_ > opts_.delays.Max) duration_ = opts_.delays.Max;
  // The close of the context ends the back-off: the stopping group's
  // deadline starts at the next failure, not after up to the longest sleep.
  Sleep(d, output_context.Done());
}

// False only when the bandwidth limiter refuses the list and the policy is discard; the caller
// then gives the list up. A missing or null limiter lets everything through. The limiter is
// charged with the encoded body's size, not the raw size.
bool Output::CanSendReq(const message::PbLogGroupListWrapper& list) {
  const ratelimiter::RateLimiterMap& limiters = *opts_.rate_limiters;
  auto it = limiters.find(kNetBandwidthRateLimiter);
  if (it == limiters.end() || !it->second) return true;
  if (it->second->Allow(static_cast<int64_t>(list.BodyBytes().size()))) return true;
  const common::Config& cfg = Config();
  if (cfg.RateLimiter.NetworkBandwidthRateLimiter.Policy != ratelimiter::kPolicyDiscard) return true;
  metric::TesseraRateLimiterForNetworkBandwidth.Add(1);
  const kit::TimePoint now = clock_.Now();
  // Every discard is counted above, but the warning is written at most once per
  // RateLimiterMaxLogTime. The zero time stands for no warning yet, so the first discard is
  // logged.
  if (last_reach_limit_time_ == kit::TimePoint{} ||
      now - last_reach_limit_time_ > cfg.RateLimiter.RateLimiterMaxLogTime) {
    logger_.Warnf("network bandwidth reach rateLimit");
    last_reach_limit_time_ = now;
  }
  return false;
}

// Besides naming the outcome it counts the request as successful or failed, raises alarms and may
// change the back-off, so it must run exactly once per answer.
PutLogsResult Output::NewPutLogsResult(Call& call, const kit::Error& err) {
  using Kind = PutLogsResult::Kind;
  metric::AccountStatus* status = pipeline_context_->StatusMetric.get();
  if (!err) {
    if (status) status->SendSuccessfulReqs.fetch_add(1, std::memory_order_relaxed);
    return PutLogsResult(Kind::kOK);
  }
  if (status) status->SendFailedReqs.fetch_add(1, std::memory_order_relaxed);
  const auto* qe = kit::As<quillapi::Error>(err);
  // An error that is not an answer of the service has no HTTP code to judge by. It is logged
  // without an alarm.
  if (!qe) {
    logger_.Errorf("put_logs fail: {}", err);
    return PutLogsResult(Kind::kOther);
  }
  auto failed = [&] {
    logger_.Errorf("put_logs fail: {}", err);
    AddAlarm(kSendLogFailedAlarm, "", fmt::format("send log failed, error is {}", err.Message()));
  };
  switch (qe->HTTPCode) {
    case 400: {
      failed();
      const std::string& code = qe->ErrorCode;
      if (code == "LogSizeTooLarge") return PutLogsResult(Kind::kLogSizeTooLarge);
      if (code == "TooManyLogs") return PutLogsResult(Kind::kTooManyLogs);
      if (code == "LogGroupListSizeTooLarge") return PutLogsResult(Kind::kLogGroupListSizeTooLarge);
      // InvalidArgument alone is too broad a code; only a message naming this header marks a
      // refused raw size. Other messages fall through to kOther.
      if (code == "InvalidArgument" && qe->ErrorMessage.find("x-quill-bodyrawsize") != std::string::npos) {
        return PutLogsResult(Kind::kInvalidBodyRawSize);
      }
      if (code == "BodySizeTooLarge") return PutLogsResult(Kind::kBodySizeTooLarge);
      return PutLogsResult(Kind::kOther);
    }
    case 403:
      // Refused credentials, not a throttle: the request core has made the
      // provider forget them, and the next attempt retrieves fresh ones.
      logger_.Errorf("put_logs fail, credentials refused: {}", err);
      AddAlarm(kSendLogFailedAlarm, "", fmt::format("send log failed, error is {}", err.Message()));
      return PutLogsResult(Kind::kForbidden);
    case 429:
      // Made per call, so the thinning starts afresh with each batch and a changed trigger value
      // applies from the next one. The alarm below is added for every 429, thinned or not.
      if (!call.throttled_log) {
        call.throttled_log.emplace(logp::AlarmLogger(logger_, logp::AlarmCallbacks{}),
                                   logp::OutputQuill429TriggerValue.load(std::memory_order_relaxed));
      }
      call.throttled_log->Errorf("put_logs fail: {}", err);
      AddAlarm(kSendLogExceedAlarm, "", "send log too fast, please adjust topic shard nums");
      // Any count above 0 keeps Finish from raising the too-long alarm: the delay is already
      // explained by the throttling alarm.
      ++call.current429_value;
      return PutLogsResult(Kind::kTooManyRequests);
    case 404:
      failed();
      if (qe->ErrorCode.find("TopicNotExist") != std::string::npos) {
        // The next Wait sleeps the full maximum at once. The cap in Wait keeps it there until a
        // list is sent successfully, also across batches.
        duration_ = opts_.delays.Max;
        return PutLogsResult(Kind::kTopicNotExist);
      }
      return PutLogsResult(Kind::kOther);
    default:
      failed();
      return PutLogsResult(Kind::kOther);
  }
}

// Encodes each part by itself, so one that fails is counted as dropped while the others are still
// queued. The queue thus holds only lists with a body.
void Output::EncodeAndQueue(Call& call, std::vector<std::shared_ptr<message::PbLogGroupListWrapper>> lists) {
  const std::string& compress_type = opts_.sender->CompressType();
  for (std::shared_ptr<message::PbLogGroupListWrapper>& part : lists) {
    util::MarshalBufResult r = util::MarshalCompressBuf(part->PbLogGroupList(), compress_type, part->GroupSizes());
    if (r.err) {
      if (IsMarshalFailure(r)) {
        metric::MarshalSplitLogGroupListFail.Add(1);
        logger_.Errorf("marshal split log_group_list: {} fail: {}", part->String(), r.err);
      } else {
        metric::CompressSplitLogGroupListFail.Add(1);
        logger_.Errorf("compress split log_group_list: {} fail: {}", part->String(), r.err);
      }
      const RecordCount lost = CountRecords(*part);
      call.dropped.Num += lost.Num;
      call.dropped.Size += lost.Size;
      continue;
    }
    // The span must be taken before the buffer is moved to the tracked ones in the next step.
    part->SetBody(r.body.span(), r.raw_length);
    call.unsent.TrackPooledBuf(std::move(r.body));
    call.unsent.Push(std::move(part));
  }
}

// Splits a list that is over the configured size before any request is made. Returns false and
// leaves the queue as it is when there is nothing to split.
bool Output::CheckAndSplit(Call& call, const message::Batch& batch) {
  const message::PbLogGroupListWrapper* front = call.unsent.Fetch();
  if (!front) return false;
  auto lists = front->CheckAndSplit(batch, Config().MaxPbLogGroupListSize);
  if (!lists) return false;
  metric::SplitLogGroupListCnt.Add(1);
  // The parts carry the same records, so the original must leave the queue or they would be sent
  // twice. The pointer in front is not used after this.
  call.unsent.PopFront();
  EncodeAndQueue(call, std::move(*lists));
  return true;
}

// Applies one outcome to the queue. An unfinished result leaves the front in place; any other
// removes it, and a refused list comes back as smaller parts unless it was split before. That
// limit keeps the splitting from going on without end.
void Output::HandlePutLogsResult(Call& call, const PutLogsResult& result) {
  if (!result.Done()) return;  // the front list is sent again
  // Taking shared ownership keeps the list alive for the counting or splitting below, although the
  // queue has let it go.
  std::shared_ptr<message::PbLogGroupListWrapper> front = call.unsent.TakeFront();
  if (result.IsOK()) return;
  if (result.IsDiscarded() || front->AlreadySplitOnce()) {
    if (!result.IsDiscarded()) {
      metric::DropSplitLogGroupList.Add(1);
      logger_.Errorf("drop split log_group_list: {}", front->String());
    }
    const RecordCount lost = CountRecords(*front);
    call.dropped.Num += lost.Num;
    call.dropped.Size += lost.Size;
    return;
  }
  metric::SplitLogGroupList.Add(1);
  EncodeAndQueue(call, front->Split());
}

kit::Error Output::Publish(outputs::OutputContext& output_context, const message::Batch& batch) {
  // An empty batch still has a sequence number to report, but no list, so Finish is not needed.
  if (batch.IsEmpty()) {
    ACK(batch);
    return {};
  }
  Call call;
  call.list = message::NewPbLogGroupListWrapper(batch.Len());
  for (const std::shared_ptr<message::PbLogGroupWrapper>& g : batch.PbLogGroupWrapperList) call.list->AppendLogGroup(g);

  util::MarshalBufResult r =
      util::MarshalCompressBuf(call.list->PbLogGroupList(), opts_.sender->CompressType(), call.list->GroupSizes());
  if (r.err) {
    if (IsMarshalFailure(r)) {
      metric::MarshalLogGroupListFail.Add(1);
      logger_.Errorf("marshal log_group_list: {} fail: {}", call.list->String(), r.err);
    } else {
      metric::CompressLogGroupListFail.Add(1);
      logger_.Errorf("compress log_group_list: {} fail: {}", call.list->String(), r.err);
    }
    // Nothing of it can ever be sent: acknowledged, and counted as dropped.
    call.dropped = RecordCount{call.list->Num(), call.list->Size()};
    ACK(batch);
    Finish(call, batch, true);
    return r.err;
  }
  call.list->SetBody(r.body.span(), r.raw_length);
  call.unsent.TrackPooledBuf(std::move(r.body));
  call.unsent.Push(call.list);
  // May leave the queue empty if no part could be encoded; the loop is then skipped and the batch
  // acknowledged with its records counted as dropped.
  CheckAndSplit(call, batch);

  // Fetch only looks at the front. HandlePutLogsResult may remove that list, so front must not be
  // used after it.
  while (message::PbLogGroupListWrapper* front = call.unsent.Fetch()) {
    std::optional<PutLogsResult> result;
    if (CanSendReq(*front)) {
      result = NewPutLogsResult(call, opts_.sender->Send(*front, batch.HashKey));
    } else {
      // The attempt ends without an error although no request was made.
      if (metric::AccountStatus* status = pipeline_context_->StatusMetric.get()) {
        status->SendSuccessfulReqs.fetch_add(1, std::memory_order_relaxed);
      }
      result = PutLogsResult(PutLogsResult::Kind::kDiscarded);
    }
    HandlePutLogsResult(call, *result);
    if (result->IsOK()) {
      // Only a success resets the back-off; a discard or a split goes on to the next list without
      // a pause but leaves the delay as it was.
      duration_ = opts_.delays.Init;
      continue;
    }
    if (result->Done()) continue;
    if (output_context.Closed()) {
      const kit::TimePoint now = clock_.Now();
      // Set at the first failure seen after the close and kept for the output's later batches, so
      // they share one time-out. With a time-out of 3 s and a first failure at second 10, a batch
      // begun at second 12 is also given up at its first failure from second 13 on. The check
      // follows a failed attempt, so each list reached is tried at least once.
      if (!close_deadline_) close_deadline_ = now + Config().Output.CloseTimeout;
      if (now >= *close_deadline_) {
        // One number stands for the whole batch, so it is reported as failed even if some of its
        // split lists were already sent.
        Drop(batch);
        Finish(call, batch, false);
        return ErrPublishTimeoutWhenClosing;
      }
      // A short pause instead of a busy retry, never past the deadline.
      Sleep(std::min(std::max(opts_.delays.Init, kMinCloseBackoff), *close_deadline_ - now));
      continue;
    }
    Wait(output_context);
  }
  ACK(batch);
  Finish(call, batch, true);
  return {};
}

// Must run exactly once for each non-empty batch, after its last send: it releases the buffers
// behind the bodies and gives quota back. A batch that was not acknowledged leaves the sent and
// dropped counters alone.
void Output::Finish(Call& call, const message::Batch& batch, bool acknowledged) {
  call.unsent.ReleaseAll();
  const message::PbLogGroupListWrapper& list = *call.list;
  // Taken from the joined list and not from its parts, so splitting does not change the amount
  // returned.
  ReturnQuota(list.HeldSize());
  if (acknowledged) {
    // What was not dropped was sent: 10 records with 3 dropped count as 7 sent. The floor of 0
    // covers a dropped count above the list's own total.
    const int64_t sent_num = std::max<int64_t>(0, list.Num() - call.dropped.Num);
    const int64_t sent_size = std::max<int64_t>(0, list.Size() - call.dropped.Size);
    if (metric::AccountStatus* status = pipeline_context_->StatusMetric.get()) {
      status->SendRawBytes.fetch_add(sent_size, std::memory_order_relaxed);
      status->SendSuccessfulLogCount.fetch_add(sent_num, std::memory_order_relaxed);
      if (call.dropped.Num > 0) status->SendDropLogCount.fetch_add(call.dropped.Num, std::memory_order_relaxed);
    }
    if (sent_size > 0) {
      // The tagged counter is looked up once, at the first batch with bytes to report, and reused
      // after that.
      if (!put_logs_raw_bytes_) {
        put_logs_raw_bytes_ = metric::PutLogsRawBytes.WithTags({{"topic_id", pipeline_context_->TopicID}});
      }
      put_logs_raw_bytes_->Add(sent_size);
    }
  }
  // A zero first-append time means no record carried one.
  const kit::TimePoint first = list.FirstLogAppendTime();
  if (first != kit::TimePoint{} && call.current429_value == 0) {
    const kit::Duration elapsed = clock_.Now() - first;
    // The limit is exclusive: exactly 60 s raises nothing. The time runs from the first record's
    // append to now, so waiting before Publish counts too.
    if (elapsed > kTooLong) {
      std::string rule_id;
      // The alarm carries one rule id, that of the first group that is not null, even when the
      // batch mixes several rules.
      for (const std::shared_ptr<message::PbLogGroupWrapper>& g : batch.PbLogGroupWrapperList) {
        if (g) {
          rule_id = g->RuleID();
          break;
        }
      }
      const std::string took = kit::FormatDuration(elapsed);
      AddAlarm(kSendLogTooLongAlarm, rule_id, fmt::format("Sending logs takes more than 1 minute, use {}", took));
      metric::SendLogGroupListTookMoreThan1Minute56.Add(1);
      logger_.Errorf("took {} from reading log to sending log", took);
    }
  }
  call.current429_value = 0;
}

namespace {

// Holds the client and the providers by reference, so both must outlive the sender. The ids are
// copied, so it does not need the pipeline context later.
class PutLogsSender final : public Sender {
 public:
  PutLogsSender(quillapi::Client& client, credentials::ProviderMap& tenants, const ctx::PipelineContext& c,
                std::string endpoint, std::string compress_type)
      : client_(client),
        tenants_(tenants),
        account_id_(c.AccountID),
        region_(c.Region),
        topic_id_(c.TopicID),
        endpoint_(std::move(endpoint)),
        compress_type_(std::move(compress_type)) {}

  const std::string& CompressType() const override { return compress_type_; }
  kit::Error Send(const message::PbLogGroupListWrapper& list, const std::string& hash_key) override {
    return quillapi::PutLogs(client_, tenants_, account_id_, region_, topic_id_, endpoint_, compress_type_, list,
                             hash_key, &room_);
  }

 private:
  quillapi::Client& client_;
  credentials::ProviderMap& tenants_;
  const std::string account_id_;
  const std::string region_;
  const std::string topic_id_;
  const std::string endpoint_;
  const std::string compress_type_;
  // The request and its maps filled again for every list: Send runs on
  // the output's worker task only, one request at a time.
  quillapi::PutLogsRoom room_;
};

}  // namespace

std::shared_ptr<Sender> NewPutLogsSender(quillapi::Client& client, credentials::ProviderMap& tenants,
                                         const ctx::PipelineContext& pipeline_context, std::string endpoint,
                                         std::string compress_type) {
  return std::make_shared<PutLogsSender>(client, tenants, pipeline_context, std::move(endpoint),
                                         std::move(compress_type));
}

void Register(outputs::Registry& registry, const Options& options, quillapi::Client& client,
              credentials::ProviderMap& tenants) {
  // A repeated call keeps the first registration with its options; without this check the registry
  // would stop the process over the duplicate name.
  if (registry.Has(kName)) return;
  registry.Register(
      kName,
      [options, &client, &tenants](int id, std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                   const std::string& endpoint) -> kit::Result<std::unique_ptr<outputs::Output>> {
        // Copied for each output, because each gets a sender of its own for its endpoint and
        // topic. The client and the providers are captured by reference and must live as long as
        // the registry can make outputs.
        Options o = options;
        // Reads the pipeline context, so it has to come before the pointer is moved into the
        // output below.
        o.sender = NewPutLogsSender(client, tenants, *pipeline_context, endpoint, o.config->Output.QUILL.CompressType);
        return std::unique_ptr<outputs::Output>(
            std::make_unique<Output>(id, std::move(pipeline_context), endpoint, std::move(o)));
      });
}

}  // namespace quill
