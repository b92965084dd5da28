#include "pipeline/inputs/log/harvester.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/reader/container_stdout.h"
#include "common/reader/faas_multiline/faas_multiline.h"
#include "common/reader/multiline.h"
#include "common/reader/strip_newline.h"
#include "common/tessera/tessera.h"
#include "common/util/task_id.h"
#include "kit/chan_internal.h"
#include "kit/error_kind.h"
#include "kit/tasks.h"
#include "monitor/metric/account_status.h"
#include "basis/metric/metric_list.h"
#include "pipeline/inputs/log/crc64.h"
#include "pipeline/inputs/log/fileinfo.h"
#include "resource/quota.h"
#include "resource/ratelimiter/ratelimiter.h"

namespace loginput {
namespace {

// Pause after a read failure before the next read.
constexpr auto kReadFailurePause = std::chrono::milliseconds(100);
// The close settings of a configuration without any.
const model::CloserConfig kNoCloser;

// Read failures are logged and counted once in this many, from the first.
constexpr int64_t kReadFailureLogEvery = 100;
// Bytes read are asked of the disk limiter in chunks of this many, rather
// than line by line.
constexpr int64_t kMeterChunk = 64 * 1024;
// While lines keep coming, the close settings are tested once per this many
// lines (a close by time is due to a file's inactivity, which a line ends,
// or to a time-out measured in seconds).
constexpr int64_t kCloseCheckLines = 1024;
// Bytes read that are added to the account's counter at once.
constexpr int64_t kReadBytesReportChunk = 256 * 1024;

// Asks for the cache lines of `bytes` at `p` (none when null). Inlined
// where it is used: a function of prefetches alone has no effect the
// compiler keeps, and its calls would be dropped.
[[gnu::always_inline]] inline void AskForLines(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  if (c == nullptr) return;
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
}

int64_t UnixMilli(kit::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

HarvesterConfig HarvesterConfig::From(const common::Config& c) {
  HarvesterConfig h;
  h.QuotaMemSize = c.QuotaMemSize;
  h.BorrowQuotaTimeout = c.BorrowQuotaTimeout;
  h.Log = c.Input.Log;
  h.DisablePath = c.Advance.DisablePath;
  h.LogMaxBytes = c.LogMaxBytes;
  h.RateLimiterMaxLogTime = c.RateLimiter.RateLimiterMaxLogTime;
  h.Autodiscover = c.Autodiscover;
  h.OutdatedTimeThreshold = c.Monitor.OutdatedTImeThreshold;
  return h;
}

kit::Result<int64_t> Harvester::OpenFile::Size() const {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return last_size;
  if (!file.valid()) return int64_t{0};
  // Taken before the file is examined: a change after it moves the count.
  const uint64_t seen = changes ? changes->load(std::memory_order_acquire) : 0;
  if (changes && known && known->first == seen) return known->second;
  kit::Result<int64_t> size = file::SizeFromHandle(file);
  if (!size) return size.error();
  if (changes) known.emplace(seen, *size);
  return *size;
}

std::optional<int64_t> Harvester::OpenFile::UnchangedSize() const {
  std::lock_guard<std::mutex> lock(mu);
  if (closed || !changes || !known || known->first != changes->load(std::memory_order_acquire)) return std::nullopt;
  return known->second;
}

uint64_t Harvester::OpenFile::Mark() const {
  std::lock_guard<std::mutex> lock(mu);
  return changes ? changes->load(std::memory_order_acquire) : 0;
}

void Harvester::OpenFile::FoundEnd(uint64_t mark, int64_t end) const {
  std::lock_guard<std::mutex> lock(mu);
  // A size found by another task at a later count is kept.
  if (closed || !changes || (known && known->first > mark)) return;
  known.emplace(mark, end);
}

void Harvester::FollowNotices(const FileNotices::Subscription* s) {
  std::lock_guard<std::mutex> lock(file_->mu);
  file_->changes = s ? s->Changes() : nullptr;
  file_->known.reset();
  std::shared_ptr<const std::atomic<uint64_t>> renames = s ? s->Renames() : nullptr;
  if (renames != file_->renames) file_->kept.reset();
  file_->renames = std::move(renames);
}

void Harvester::ForgetKnownSize() {
  std::lock_guard<std::mutex> lock(file_->mu);
  file_->known.reset();
}

bool Harvester::TakeNotices() {
  // The counts of notice_, which FollowNotices set (on the harvester's own
  // steps, the only ones that change them).
  const uint64_t changes = file_->changes->load(std::memory_order_acquire);
  if (changes == notices_taken_) return false;
  notices_taken_ = changes;
  return true;
}

void HarvesterEnv::LimitReads(std::shared_ptr<ratelimiter::RateLimiter> limiter) {
  if (!limiter) {
    AllowRead = nullptr;
    ReadBurst = 0;
    return;
  }
  ReadBurst = std::max<int64_t>(limiter->burst(), 1);
  AllowRead = [limiter = std::move(limiter)](int64_t n) { return limiter->Allow(n); };
}

void QuotaLine::Join(std::shared_ptr<Waiter> w, uint64_t n, const resource::Quota& quota, int64_t amount) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    line_.push_back(Entry{std::move(w), n});
    start = !std::exchange(serving_, true);
  }
  if (start) {
    kit::GoPooled("quota-line", [self = shared_from_this(), quota, amount] { self->Serve(quota, amount); });
  }
}

void QuotaLine::Left() { (void)left_.TrySend(kit::Unit{}); }

size_t QuotaLine::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return line_.size();
}

bool QuotaLine::PruneLocked() {
  while (!line_.empty() && !line_.front().waiter->Waits(line_.front().n)) line_.pop_front();
  return !line_.empty();
}

void QuotaLine::Serve(resource::Quota quota, int64_t amount) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!PruneLocked()) {
        serving_ = false;
        return;
      }
    }
    // Borrowed as one waiting borrower: while the line waits, borrows at
    // once are off, so the stock goes to the line in its order.
    bool borrowed = quota.TryBorrow(amount);
    if (!borrowed) {
      resource::Quota::Waiting waiting = quota.Wait();
      kit::Select(kit::SendCase(quota.BorrowCh(), amount, [&] { borrowed = true; }), kit::RecvCase(left_, [] {}));
      if (borrowed) waiting.Served();
    }
    // Someone left: whether anyone still waits is looked at again.
    if (!borrowed) continue;
    for (;;) {
      Entry e;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (line_.empty()) break;
        e = std::move(line_.front());
        line_.pop_front();
      }
      if (e.waiter->TakeLoan(e.n, amount)) {
        borrowed = false;
        break;
      }
    }
    // Every wait ended before the loan came.
    if (borrowed) quota.Return(amount);
  }
}

Harvester::Harvester(const HarvesterEnv& env, std::shared_ptr<model::PipelineConfig> config,
                     std::shared_ptr<producer::Producer> producer, file::State state)
    : env_(env),
      cfg_(env.Config),
      clock_(*env.Clock),
      config_(std::move(config)),
      producer_(std::move(producer)),
      state_(std::move(state)),
      closer_(&kNoCloser) {
  handed_offset_ = state_.Offset();
}

Harvester::~Harvester() = default;

std::optional<kit::TimePoint> Harvester::Load(const std::atomic<int64_t>& t) {
  int64_t v = t.load(std::memory_order_acquire);
  if (v == INT64_MIN) return std::nullopt;
  return kit::TimePoint(std::chrono::nanoseconds(v));
}

void Harvester::StoreTime(std::atomic<int64_t>& t, std::optional<kit::TimePoint> v) {
  t.store(v ? std::chrono::duration_cast<std::chrono::nanoseconds>(v->time_since_epoch()).count() : INT64_MIN,
          std::memory_order_release);
}

kit::Result<std::unique_ptr<Harvester>> NewHarvester(const HarvesterEnv& env,
                                                     std::shared_ptr<model::PipelineConfig> config,
                                                     std::shared_ptr<producer::Producer> producer,
                                                     const model::PathInfo& path_info, file::State state) {
  std::unique_ptr<Harvester> h(new Harvester(env, std::move(config), std::move(producer), std::move(state)));
  const model::PipelineConfig& cfg = *h->config_;
  const file::PackedState& st = h->state_;
  // The state key is kept once: as the identifier of the file's metrics
  // record, made with the harvester.
  h->file_metrics_ = std::make_shared<metric::FileMetrics>();
  h->file_metrics_->Identifier = st.UniqueID();
  kit::Result<std::string> uuid = tessera::NewUUID();
  h->uuid_ = uuid ? *uuid : std::string();
  if (!env.Config.Log.DisableChecksum) {
    if (st.CheckSum().empty() || st.CheckSum() == kEmptyChecksum) {
      metric::ChecksumIsEmpty.Add(1);
      h->Log().Errorf("checksum is empty, state is: {}", st.String());
    }
    if (st.Len() == 0 && st.Info() && st.Info()->Size() > 0) {
      metric::LenIsZero.Add(1);
      h->Log().Errorf("len is 0, state is: {}", st.String());
    }
  }
  processors::Context processors_ctx = env.Processors;
  processors_ctx.log = h->Log();
  processors_ctx.share = cfg.HandledProcessorsShare.get();
  kit::Result<std::unique_ptr<processors::Processors>> chain =
      processors::New(cfg.HandledConsoleProcessorsConfig, processors_ctx);
  if (!chain) return kit::Errorf("new harvester fail: {}", chain.error());
  h->console_processors_ = std::move(*chain);
  h->quota_mem_size_ = env.Config.QuotaMemSize;

  h->console_filepath_ = h->GenerateConsoleFilepath(path_info);
  h->parsed_console_filepath_ = h->ParseConsoleFilepath();
  h->eof_wait_time_ = env.Config.Log.EOFBackoffInit;
  h->meter_chunk_ = kMeterChunk;
  if (env.ReadBurst > 0) h->meter_chunk_ = std::min<int64_t>(env.ReadBurst, kMeterChunk);
  if (cfg.RuleContext) h->status_metrics_ = cfg.RuleContext->StatusMetrics;

  return h;
}

logp::AlarmLogger Harvester::Log() const {
  logp::Logger base =
      env_.Logger.Named("harvester")
          .With("pipeline_id", config_->ID(), "harvester_id", StateKey(), "path", state_.Source(), "harvester_uuid",
                std::string_view(uuid_).substr(0, std::min<size_t>(10, uuid_.size())));
  if (!task_id_.empty()) base = base.With("task_id", task_id_);
  return model::BindAlarmLogger(base, config_->RuleContext);
}

std::unique_ptr<RecordBuilder> Harvester::NewRecordBuilder(logp::AlarmLogger log) const {
  RecordOptions ro;
  ro.Config = config_.get();
  ro.PathFields = parsed_console_filepath_;
  ro.FileMetrics = file_metrics_;
  ro.ConsoleProcessors = console_processors_.get();
  ro.GlobalProcessors = env_.GlobalProcessors;
  ro.GlobalProcessorsNum = env_.GlobalProcessorsNum;
  ro.Hostname = env_.Hostname;
  ro.JoinedLabel = env_.JoinedLabel;
  ro.Autodiscover = &env_.Config.Autodiscover;
  ro.OutdatedTimeThreshold = env_.Config.OutdatedTimeThreshold;
  ro.Logger = std::move(log);
  return std::make_unique<RecordBuilder>(std::move(ro));
}

RecordBuilder& Harvester::Records() {
  if (!records_) records_ = NewRecordBuilder(Log());
  return *records_;
}

kit::SharedText Harvester::GenerateConsoleFilepath(const model::PathInfo& info) {
  const std::string& source = state_.Source();
  auto rest = [&](const std::string& prefix) {
    return source.size() > prefix.size() ? source.substr(prefix.size()) : "";
  };
  auto join = [](std::string a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool sa = a.back() == '/', sb = b.front() == '/';
    if (sa && sb) return a + b.substr(1);
    if (!sa && !sb) return a + "/" + b;
    return a + b;
  };
  switch (config_->InputType) {
    case 0:
      return state_.SharedSource();
    case 2:
      if (!info.Mount.IsEmpty()) {
        if (source.rfind(info.Mount.HostPath, 0) != 0) {
          metric::HasMountButKubernetesFileNotStartWithMountHostPath.Add(1);
          Log().Errorf("has mount, but file: {} does not start with {}", source, info.Mount.HostPath);
        }
        return join(info.Mount.ContainerPath, rest(info.Mount.HostPath));
      }
      if (!info.RootFSDir.empty()) {
        if (source.rfind(info.RootFSDir, 0) != 0) {
          metric::NotHasMountButKubernetesFileNotStartWithRootFsDir.Add(1);
          Log().Errorf("not has mount, but file: {} does not start with {}", source, info.RootFSDir);
        }
        return join("/", rest(info.RootFSDir));
      }
      return state_.SharedSource();
    default:
      return {};
  }
}

util::PairList Harvester::ParseConsoleFilepath() {
  const std::shared_ptr<model::ParsePathRule>& rule = config_->UserDefineRule.ParsePathRule;
  if (console_filepath_.empty() || !rule || !rule->HandledRegex || rule->Regex.empty() || rule->Keys.empty()) {
    return {};
  }
  kit::Result<std::vector<std::string>> groups = rule->HandledRegex->FindAllCapturedSubstring(console_filepath_.str());
  if (!groups) {
    Log().Errorf("FindAllCapturedSubstring fail, regex is: {}, console_filepath is: {}, error is: {}", rule->Regex,
                 console_filepath_, groups.error());
    return {};
  }
  if (groups->empty()) {
    Log().Errorf("FindAllCapturedSubstring fail: no match, regex is: {}, console_filepath is: {}", rule->Regex,
                 console_filepath_);
    return {};
  }
  if (groups->size() != rule->Keys.size()) {
    Log().Errorf(
        "FindAllCapturedSubstring fail: keys({}) and values({}) are not matched, regex is: {}, console_filepath is: {}",
        fmt::join(rule->Keys, " "), fmt::join(*groups, " "), rule->Regex, console_filepath_);
    return {};
  }
  util::PairList out;
  for (size_t i = 0; i < groups->size(); ++i) {
    if (!(*groups)[i].empty()) out.push_back(util::Pair{rule->Keys[i], (*groups)[i]});
  }
  return out;
}

void Harvester::NewMetrics() {
  metric::FileMetrics& m = *file_metrics_;
  m.Labels = config_->FileLabels();
  m.FilePath = console_filepath_;
  if (config_->InputType == model::kInputTypeContainer) {
    auto meta = [&](const char* key) {
      auto it = config_->ContainerMetadata.find(key);
      return it == config_->ContainerMetadata.end() ? std::string() : it->second;
    };
    std::string base = state_.Source().substr(state_.Source().find_last_of('/') + 1);
    m.FilePath = fmt::format("/{}/{}/{}", meta("__pod_name__"), meta("__container_name__"), base);
  }
  m.RealFilePath = state_.SharedSource();
  m.CurrentSizeFn = [f = file_] { return f->Size(); };
  m.Status = metric::FileStatus::Running;
  m.CreateTime = WallNow();
  m.ReadOffset = state_.Offset();
  m.SendOffset = state_.Offset();
  if (status_metrics_) {
    std::shared_ptr<metric::FileMetrics> old =
        status_metrics_->FileMetrics().AddFileMetrics(m.Identifier, file_metrics_);
    if (old && old->Status.load() != metric::FileStatus::Stopped) {
      Log().Errorf("file metrics already exists, but old file metrics status is: {}, new file is: {}, old file is: {}",
                   metric::FileStatusText(old->Status.load()), state_.Source(), old->RealFilePath);
    }
  }
}

void Harvester::Stop() {
  // The first stop does the work; later ones find it asked. (No once flag:
  // its slow path makes a system call, one per harvester of thousands
  // closed together.)
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // A harvester waiting at the end of its file goes on to its end.
  waker_->Wake(std::nullopt, false);
  // A record waiting in the rule's own chain (a rate limiter's wait) goes
  // on at once instead of holding the stop.
  if (console_processors_) console_processors_->Stop();
}

bool Harvester::StopAndTake() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  const bool taken = waker_->Take();
  if (console_processors_) console_processors_->Stop();
  return taken;
}

void Harvester::Resume() {
  resumed_ = true;
  Continue(false);
}

kit::Result<int64_t> Harvester::CurrentSize() const { return file_->Size(); }

std::optional<std::string> Harvester::TimeToClose(const model::CloserConfig& closer, kit::TimePoint now) const {
  if (closer.CloseInactive.count() > 0) {
    std::optional<kit::TimePoint> eof_start = EofStartTime();
    if (eof_start && now - *eof_start > closer.CloseInactive) {
      return fmt::format("CloseInactive is {} and file has been inactive: {}",
                         kit::FormatDuration(closer.CloseInactive), kit::FormatDuration(now - *eof_start));
    }
  }
  if (closer.CloseTimeout.count() > 0) {
    std::optional<kit::TimePoint> start = StartTime();
    if (start && now - *start > closer.CloseTimeout) {
      return fmt::format("CloseTimeout is {} and file has been timeout: {}", kit::FormatDuration(closer.CloseTimeout),
                         kit::FormatDuration(now - *start));
    }
  }
  return std::nullopt;
}

std::optional<Harvester::OpenFileCheck> Harvester::CheckOpenFile(bool removed) const {
  std::lock_guard<std::mutex> lock(file_->mu);
  if (file_->closed || !file_->file.valid()) return std::nullopt;
  std::optional<uint64_t> renames;
  if (file_->renames) renames = file_->renames->load(std::memory_order_acquire);
  if (renames && file_->kept && file_->kept->first == *renames &&
      clock_.Now() - file_->kept->second < kNoticedIdleCheck) {
    OpenFileCheck c{std::shared_ptr<const file::FileInfo>(), std::string(), false, true, renames};
    return c;
  }
  OpenFileCheck c{file::InfoFromHandle(file_->file), file_->file.Name(), false, false, renames};
  if (removed) c.Removed = file::IsRemoved(file_->file);
  return c;
}

void Harvester::KeepOpenFile(const OpenFileCheck& check) const {
  if (check.InPlace || !check.Renames) return;
  std::lock_guard<std::mutex> lock(file_->mu);
  if (file_->renames) file_->kept.emplace(*check.Renames, clock_.Now());
}

kit::Error Harvester::Run() {
  const kit::Chan<kit::Error> ended = kit::MakeChan<kit::Error>(1);
  Start([ended](kit::Error err) { (void)ended.TrySend(std::move(err)); });
  return *ended.Recv();
}

void Harvester::Start(std::function<void(kit::Error)> done) {
  done_ = std::move(done);
  task_id_ = util::GetTaskID();
  Log().Infof("harvester started, offset: {}, package_seq: {}", state_.Offset(), state_.PackageSeq());
  NewMetrics();
  if (kit::Error err = BeginReading()) {
    Finish(std::move(err));
    return;
  }
  Step();
}

void Harvester::Step() {
  for (;;) {
    kit::Error err;
    if (!ReadSteps(&err)) {
      Finish(std::move(err));
      return;
    }
    // A back-off wait (the first waits after a reading, a pending group's
    // due time among them; the waits of a file without notices) and, with
    // nothing pending, the wait for notices of a file not written since
    // they were asked for, or quiet again through a whole wait, end the
    // task. The waits of a file written while its notices are followed
    // park it instead (with the stack pages of the reading given back where
    // it goes idle): a task's start and the release of its stack at its end
    // cost more than a park, and a file written once a second would pay
    // both with every line.
    if (!wait_.notice || (!group_ && (quiet_ || !noticed_write_))) {
      ArmWait(nullptr);
      return;
    }
    if (!EndWait(ParkedWait())) return;
  }
}

void Harvester::Continue(bool timed_out) {
  if (EndWait(timed_out)) Step();
}

// Inlined where it is used, as AskForLines is.
[[gnu::always_inline]] inline void Harvester::PrefetchForWake() const {
  // Every line the harvester spans, and the first lines of each object the
  // read after the wait goes through. Lines past an object's start are
  // asked for only up to a few: the rest is rarely read on a wake.
  AskForLines(this, sizeof(*this));
  constexpr size_t kFew = 256;
  AskForLines(waker_.get(), std::min(sizeof(Waker), kFew));
  AskForLines(file_.get(), std::min(sizeof(OpenFile), kFew));
  AskForLines(source_.get(), std::min(sizeof(FileSource), kFew));
  AskForLines(reader_.get(), 64);
  AskForLines(real_reader_, std::min(sizeof(reader::LogLine), kFew));
  AskForLines(records_.get(), std::min(sizeof(RecordBuilder), kFew));
  AskForLines(group_.get(), std::min(sizeof(message::PbLogGroupWrapper), kFew));
  AskForLines(file_metrics_.get(), std::min(sizeof(metric::FileMetrics), kFew));
}

bool Harvester::EndWait(bool timed_out) {
  PrefetchForWake();
  if (wait_.quota) return EndWaitQuota(timed_out);
  EndWaitEOF(timed_out);
  // Tested after the wait, right before the next read trusts the size,
  // where the read itself does not compare the bytes before the offset.
  if (!closed_.load(std::memory_order_acquire) && !ReadChecksTruncation() && FileIsTruncated()) {
    // The state left behind starts the file over: a refill past the old
    // offset before the next decision looks (the same head, a size no
    // longer below the offset) would otherwise pass for an append.
    Finish(StartOver());
    return false;
  }
  return true;
}

void Harvester::Finish(kit::Error err) {
  ReportReadBytes();
  Stop();
  HandOnLast(Cleanup());
  if (env_.HarvesterEnded) {
    env_.HarvesterEnded();
  } else {
    metric::TesseraHarvesterNum.Add(-1);
  }
  // May destroy the harvester: nothing of it is touched afterwards.
  std::function<void(kit::Error)> done = std::move(done_);
  done(std::move(err));
}

void Harvester::Waker::Wake(std::optional<uint64_t> n, bool timed_out, bool by_notice) {
  kit::detail::Parker* to_wake;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!armed || (n && *n != wait) || (by_notice && !notice)) return;
    armed = false;
    to_wake = std::exchange(parker, nullptr);
    parked_timed_out = timed_out;
    // Under the lock: once it is let go the next wait may set the timer.
    if (!timed_out) timer.Stop();
  }
  GoOn(to_wake, timed_out);
}

bool Harvester::Waker::Take() {
  kit::detail::Parker* to_wake;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!armed) return false;
    armed = false;
    timer.Stop();
    to_wake = std::exchange(parker, nullptr);
    if (to_wake == nullptr) return true;
    parked_timed_out = false;
  }
  GoOn(to_wake, false);
  return false;
}

void Harvester::Waker::GoOn(kit::detail::Parker* to_wake, bool timed_out) {
  if (to_wake != nullptr) {
    // The wait's one wake: its task may return from the park at once, and
    // the parker (on its stack) goes with it.
    to_wake->Wake(nullptr);
  } else {
    kit::GoPooled("harvester", [h = owner, timed_out] { h->Continue(timed_out); });
  }
}

bool Harvester::Waker::TakeLoan(uint64_t n, int64_t amount) {
  kit::detail::Parker* to_wake;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!armed || n != wait || !quota) return false;
    armed = false;
    loan = amount;
    to_wake = std::exchange(parker, nullptr);
    parked_timed_out = false;
    timer.Stop();
  }
  GoOn(to_wake, false);
  return true;
}

bool Harvester::Waker::Waits(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu);
  return armed && n == wait && quota;
}

void Harvester::Waker::TimeUp() {
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set again for a later wait since it fired: not this wait's time yet.
    if (!armed || clock->Now() < due) return;
    n = wait;
  }
  Wake(n, true);
}

void Harvester::ArmWait(kit::detail::Parker* parker) {
  // Once the wait is armed and the lock let go, a waker may continue the
  // harvester on another task (and its end may destroy it): the harvester
  // is read only under the lock, and afterwards only the waker is touched.
  const std::shared_ptr<Waker> w = waker_;
  uint64_t n;
  bool now;
  std::shared_ptr<QuotaLine> line;
  resource::Quota quota;
  int64_t amount = 0;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    n = ++w->wait;
    w->armed = true;
    w->notice = wait_.notice && notice_ != nullptr;
    w->quota = wait_.quota;
    w->loan = 0;
    w->parker = parker;
    w->owner = this;
    w->clock = &clock_;
    w->due = wait_.until;
    // Set for its time, not for a span from now: a wait set again for the
    // due time of the same group, line after line, leaves the clock's queue
    // as it is.
    if (w->timer) {
      w->timer.ResetAt(w->due);
    } else {
      w->timer = kit::AfterFunc(
          wait_.until - clock_.Now(),
          [weak = std::weak_ptr<Waker>(w)] {
            if (std::shared_ptr<Waker> alive = weak.lock()) alive->TimeUp();
          },
          clock_);
    }
    // A stop or a notice that came before the wait was armed ends it at
    // once (the subscription's count moved past the notices taken).
    now = closed_.load(std::memory_order_acquire) || (w->notice && TakeNotices());
    if (w->quota && !now) {
      line = env_.QuotaWaits;
      quota = env_.Quota;
      amount = quota_mem_size_;
    }
  }
  // Joined once armed: a loan may end the wait at once.
  if (line) line->Join(w, n, quota, amount);
  if (now) w->Wake(n, false);
}

kit::Error Harvester::BeginReading() {
  if (closed_.load(std::memory_order_acquire)) return kit::Error::New("harvester closed");
  state_.SetSkipCheckFirstLoadState(false);
  StoreTime(start_time_, clock_.Now());
  file_metrics_->StartReadTimestamp = UnixMilli(WallNow());
  if (kit::Error err = NewFile()) return err;
  // The reader chain (and with it the record builder) is made by the first
  // read, once a loan is there: a harvester waiting for quota keeps none.
  closer_ = config_->HandledCloserConfig ? config_->HandledCloserConfig.get() : &kNoCloser;
  close_by_time_ = closer_->CloseInactive.count() > 0 || closer_->CloseTimeout.count() > 0;
  return {};
}

bool Harvester::ReadSteps(kit::Error* out) {
  const model::CloserConfig& closer = *closer_;
  while (!closed_.load(std::memory_order_acquire)) {
    if (close_by_time_ && (!answered_line_ || ++lines_since_close_check_ >= kCloseCheckLines)) {
      lines_since_close_check_ = 0;
      if (std::optional<std::string> reason = TimeToClose(closer, clock_.Now())) {
        Log().Infof("{}", *reason);
        return false;
      }
    }
    // Quota is borrowed only for bytes there may be to read, and waited for
    // only for bytes there are: a harvester idle at the end of its file
    // holds none, so it never keeps files with unread bytes waiting for
    // the stock.
    if (remaining_quota_mem_size_ <= 0 && !BorrowForRead()) return true;

    // Not made yet, or let go by an idle wait (a plain chain).
    if (!reader_) {
      if ((*out = NewReader())) return false;
    }
    // Taken before the read: a read that meets the end of the file tells
    // where it ends until the next notice, and the read after the line
    // then needs no system call (nor the quota test after a wait).
    const uint64_t mark = file_->Mark();
    kit::Result<message::Log> next = reader_->Next();
    if (source_->MetEnd()) file_->FoundEnd(mark, source_->Position());
    answered_line_ = next.ok();
    message::Log log;
    bool eof = false;
    // The end of the file's one reading of the clock: the inactivity's
    // start, the nil-log test and the wait that follows take it.
    std::optional<kit::TimePoint> eof_now;
    if (!next) {
      const kit::Error& err = next.error();
      if (kit::Is(err, ErrTruncated)) {
        // Only now are the size and the head looked at, to tell a file cut
        // below the offset or with another head from a refill past it.
        *out = FileIsTruncated() ? StartOver() : ReadAgainFromStart(err);
        return false;
      }
      if (!kit::Is(err, reader::ErrEOF)) {
        if (const logp::AlarmLogger log = Log(); log.IsValidToSendAlarm()) {
          log.AddAlarm("READ_FAILED", "Read file failed: " + err.Message());
        }
        reach_eof_.store(false, std::memory_order_release);
        StoreTime(eof_start_time_, std::nullopt);
        if (read_failures_++ % kReadFailureLogEvery == 0) {
          metric::ReadLogFailed.Add(1);
          Log().Errorf("read log fail: {}", err);
        }
        // The file is gone (by its error kind, whatever the text says).
        if (kit::IsKind(err, static_cast<int>(kit::ErrorKind::kNotFound))) {
          metric::ReadNoSuchFile.Add(1);
          return false;
        }
        Wait(kReadFailurePause);
        continue;
      }
      eof = true;
      if (closer.CloseEOF) {
        Log().Infof("CloseEOF is enabled and file {} has reached eof", state_.Source());
        return false;
      }
      reach_eof_.store(true, std::memory_order_release);
      eof_now = clock_.Now();
      if (!EofStartTime()) StoreTime(eof_start_time_, *eof_now);
      log.Time = clock_.WallNow();
    } else {
      log = std::move(*next);
      reach_eof_.store(false, std::memory_order_release);
      StoreTime(eof_start_time_, std::nullopt);
    }
    MeterRead(log.Bytes, eof);
    if ((*out = HandleLog(log, eof_now))) return false;
    // At the end of the file a group due within the slack goes on now when
    // notices are followed: its wait would end on the slack's grid anyway,
    // and would cost a wake of its own right beside the notice of the next
    // line (a file written once a second: one wake a line, not two).
    const kit::Duration lead = eof && notice_ ? env_.DueSlack : kit::Duration::zero();
    if ((*out = WhetherToProduceLog(log.Time, lead))) return false;
    if (eof) {
      ReportReadBytes();
      // A group waiting for its flush time takes no records meanwhile.
      ReleaseGroupRoom();
      if (records_) records_->Pause();
      ReturnUnusedQuota();
      // Going idle: the read buffer and the record pool's blocks go back,
      // once the file stayed idle through the back-off up to its longest
      // wait (a file written every second would pay with every line for
      // making them anew). With notices the wait for them gives them back.
      if (!notice_ && !idle_read_released_ && eof_wait_time_ >= cfg_.Log.EOFBackoffMax) {
        ReleaseReadMemory();
        kit::ReleaseUnusedStack();
        idle_read_released_ = true;
      }
      // The step ends here: the wait keeps no stack (Continue goes on).
      PrepareWaitEOF(*eof_now, log.Time);
      return true;
    }
    eof_wait_time_ = cfg_.Log.EOFBackoffInit;
    idle_read_released_ = false;
    stack_released_ = false;
    quiet_ = false;
    if (notice_) noticed_write_ = true;
  }
  return false;
}

kit::Error Harvester::NewFile() {
  kit::Result<file::File> opened = file::ReadOpen(state_.SharedReadPath(), *env_.Env);
  if (!opened) {
    return kit::Errorf("new file fail: {}",
                       kit::Errorf("open file fail: {}", kit::Errorf("read open file fail: {}", opened.error())));
  }
  file::File f = std::move(*opened);
  auto fail = [&](kit::Error cause) {
    if (kit::Error err = f.Close()) Log().Errorf("close file fail: {}", err);
    return kit::Errorf("new file fail: {}", cause);
  };
  // Validate: still the file of the state, with the head it was known by.
  auto validate = [&]() -> kit::Error {
    kit::Result<std::shared_ptr<const file::FileInfo>> info = file::InfoFromHandle(f);
    if (!info) return kit::Errorf("get stat of file fail: {}", info.error());
    bool same = false;
    if (state_.Info()) {
      kit::Result<bool> r = file::SameHandle(*state_.Info(), nullptr, f);
      if (!r) return r.error();
      same = *r;
    } else {
      same = (*info)->HasIdentity() && (*info)->Identity() == state_.FileStateOS();
    }
    if (!same) {
      return kit::Error::New(fmt::format("file info of harvester state: {} and opened file: {} are not the same",
                                         state_.Info() ? state_.Info()->String() : state_.FileStateOS().String(),
                                         (*info)->String()));
    }
    // A state without checksum (checksums off, or never taken) has no head
    // to compare.
    if (state_.CheckSum().empty()) return {};
    std::string head(static_cast<size_t>(std::max<int64_t>(state_.Len(), 0)), '\0');
    size_t got = 0;
    while (got < head.size()) {
      kit::Result<size_t> r = f.ReadAt(head.data() + got, head.size() - got, static_cast<int64_t>(got));
      if (!r) return kit::Errorf("generate checksum of opened file fail: {}", r.error());
      if (*r == 0) break;
      got += *r;
    }
    if (got < head.size()) {
      return kit::Error::New(
          fmt::format("generate checksum of opened file fail: read {} of {} bytes", got, head.size()));
    }
    std::string sum = Generate(head);
    if (sum != state_.CheckSum()) {
      return kit::Error::New(
          fmt::format("checksum of harvester state: {} and opened file: {} are not the same", state_.CheckSum(), sum));
    }
    return {};
  };
  if (kit::Error err = validate()) return fail(kit::Errorf("validate file fail: {}", err));
  kit::Result<int64_t> pos = f.Seek(std::max<int64_t>(state_.Offset(), 0), SEEK_SET);
  if (!pos) return fail(kit::Errorf("init file offset fail: {}", pos.error()));
  if (*pos != state_.Offset()) {
    Log().Warnf("init file offset fail, state offset: {}, seek offset: {}", state_.Offset(), *pos);
    state_.SetOffset(*pos);
    handed_offset_ = *pos;
  }
  std::lock_guard<std::mutex> lock(file_->mu);
  file_->file = std::move(f);
  source_ = std::make_unique<FileSource>(&file_->file, *pos, cfg_.Log.CheckSumBytes);
  // The size the notices vouch for spares the read after a line read to
  // the end its system call (file_ outlives source_).
  source_->KnownEndBy([f = file_.get()] { return f->UnchangedSize(); });
  return {};
}

kit::Error Harvester::NewReader() {
  const common::Reader& c = cfg_.Log.Reader;
  // One logger for the chain and the record builder made with it.
  const logp::AlarmLogger log = Log();
  if (!records_) records_ = NewRecordBuilder(log);
  kit::Result<std::unique_ptr<reader::LogLine>> line = reader::NewLine(
      log, source_.get(), c.Line.ReaderBufferSize, c.Line.LineTerminator, cfg_.LogMaxBytes,
      config_->HandledNoLineTerminatorEOFMaxTime, c.Line.NoLineTerminatorEOFRetryTime, file_metrics_, clock_);
  if (!line) return line.error();
  real_reader_ = line->get();
  // What the file holds beyond the offset bounds the read-ahead: a small
  // file read at start keeps no memory its lines never fill while its
  // records are on their way. The size is asked for only before notices
  // are followed (the reading at start); after a wait, only a size that
  // costs no system call is used.
  std::optional<int64_t> size = file_->UnchangedSize();
  if (!size && !notice_asked_) {
    if (kit::Result<int64_t> current = CurrentSize(); current) size = *current;
  }
  if (size) real_reader_->ExpectMore(*size - source_->Position());
  std::unique_ptr<reader::Reader> top = std::move(*line);
  // Lines stay lent from the read buffer into their records where only the
  // newline stripper sits between the line reader and the record builder,
  // and the record keeps the text as it was read.
  bool lend = Records().TakesLentText();
  plain_reader_ = true;
  if (config_->InputType == 1 || c.ContainerStdout.Enable) {
    lend = false;
    plain_reader_ = false;
    common::ContainerStdout settings = c.ContainerStdout;
    const std::shared_ptr<model::Advanced>& adv = config_->UserDefineRule.Advanced;
    if (adv && adv->NoLineTerminatorEOFMaxTime) settings.EOFMaxTime = config_->HandledNoLineTerminatorEOFMaxTime;
    std::string stream = config_->InputType == 1 ? config_->ContainerRule.Stream : settings.Stream;
    kit::Result<std::unique_ptr<reader::ContainerStdout>> cs =
        reader::NewContainerStdout(log, std::move(top), std::move(stream), cfg_.LogMaxBytes, settings, clock_);
    if (!cs) return cs.error();
    top = std::move(*cs);
  }
  kit::Result<std::unique_ptr<reader::StripNewline>> strip =
      reader::NewStripNewline(std::move(top), c.Line.LineTerminator);
  if (!strip) return strip.error();
  top = std::move(*strip);
  if (!c.Multiline.Type.empty()) {
    lend = false;
    plain_reader_ = false;
    log.Infof("use faas_multiline reader, config is: {{Type: {}, Pattern: {}, Negate: {}, Match: {}, Lines: {}}}",
              c.Multiline.Type, c.Multiline.Pattern, c.Multiline.Negate, c.Multiline.Match, c.Multiline.Lines);
    kit::Result<std::unique_ptr<reader::Reader>> m =
        faas_multiline::NewFaasMultiLine(std::move(top), c, cfg_.LogMaxBytes, clock_);
    if (!m) return m.error();
    top = std::move(*m);
  } else if (config_->LogType == "multiline_log" ||
             (config_->LogType == "fullregex_log" && !config_->ExtractRule.BeginRegex.empty())) {
    lend = false;
    plain_reader_ = false;
    common::Reader section = c;
    section.Multiline.UnmatchedContentTreatment = config_->UnMatchedContentTreatment;
    kit::Result<std::unique_ptr<reader::MultiLine>> m =
        reader::NewMultiLine(std::move(top), fmt::format("^({})$", config_->ExtractRule.BeginRegex), state_.Source(),
                             cfg_.LogMaxBytes, log, section, c.Multiline.UnmatchedContentTreatment, clock_);
    if (!m) return m.error();
    top = std::move(*m);
  }
  real_reader_->LendLines(lend);
  reader_ = std::move(top);
  return {};
}

void Harvester::MeterRead(int64_t bytes, bool eof) {
  if (bytes > 0) {
    // An ask never joins lines beyond a chunk: it asks no more than the
    // largest of a chunk and a single line.
    if (unmetered_bytes_ > 0 && unmetered_bytes_ + bytes > meter_chunk_) ReachLimit(std::exchange(unmetered_bytes_, 0));
    unmetered_bytes_ += bytes;
  }
  if (unmetered_bytes_ > 0 && (unmetered_bytes_ >= meter_chunk_ || eof)) ReachLimit(std::exchange(unmetered_bytes_, 0));
}

void Harvester::ReportReadBytes() {
  const int64_t bytes = std::exchange(unreported_read_bytes_, 0);
  if (status_metrics_ && bytes != 0) status_metrics_->ReadRawBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Harvester::ReachLimit(int64_t bytes) {
  if (!env_.AllowRead || env_.AllowRead(bytes)) return;
  metric::TesseraRateLimiterForDiskBandwidth.Add(1);
  const kit::TimePoint now = clock_.Now();
  if (!last_reach_limit_time_ || now - *last_reach_limit_time_ > cfg_.RateLimiterMaxLogTime) {
    Log().Warn("disk bandwidth reach rateLimit");
    last_reach_limit_time_ = now;
  }
}

kit::Error Harvester::HandleLog(message::Log& log, std::optional<kit::TimePoint> now_read) {
  unreported_read_bytes_ += log.Bytes;
  if (unreported_read_bytes_ >= kReadBytesReportChunk) ReportReadBytes();
  state_.SetOffset(state_.Offset() + log.Bytes);
  file_metrics_->ReadOffset.store(state_.Offset(), std::memory_order_relaxed);
  std::shared_ptr<message::PbLogWrapper> w;
  // An answer without text (the end of the file) makes no record: the
  // record builder an idle wait let go is not made anew for it.
  const bool text = !log.Text().empty();
  if (!log.IsDrop && text) {
    RecordBuilder& records = Records();
    w = log.Lent ? records.ProcessLog(log.Time, std::move(log.Lent), log.Bytes, log.Stream, state_)
                 : records.ProcessLog(log.Time, std::move(log.Content), log.Bytes, log.Stream, state_);
    // The memory of a text sent before takes the next line.
    real_reader_->GiveBack(records.TakeReplacedText());
  }
  if (w) {
    nil_log_start_time_.reset();
    if (!group_) {
      group_ = message::NewLogGroupWrapper(env_.GroupSetup, cfg_.DisablePath ? std::string() : console_filepath_.str(),
                                           GenContextFlow(), config_->PbContainerMetadata, config_->ConfigID);
      const std::shared_ptr<model::ShardHashKey>& shard = config_->UserDefineRule.ShardHashKey;
      if (shard && !shard->HashKey.empty()) group_->SetHashKey(shard->HashKey);
      group_first_read_ = log.Time;
    }
    AppendRecord(std::move(w));
    return {};
  }
  const kit::TimePoint now = now_read ? *now_read : clock_.Now();
  if (!nil_log_start_time_) nil_log_start_time_ = now;
  if (now - *nil_log_start_time_ > cfg_.Log.NilLogTimeout) {
    Log().Infof("continuous log filtering or log parsing failure: {} exceeds: {}, current offset: {}",
                kit::FormatDuration(now - *nil_log_start_time_), kit::FormatDuration(cfg_.Log.NilLogTimeout),
                state_.Offset());
    file::State copy = state_.Unpack();
    copy.SkipCheckFirstLoadState = true;
    env_.States->Update(std::move(copy));
    nil_log_start_time_ = now;
  }
  return {};
}

bool Harvester::BorrowForRead() {
  // With the end of the file known (nothing noticed since it was found),
  // it says whether there is anything to read.
  const std::optional<int64_t> end = file_->UnchangedSize();
  if (end && *end <= state_.Offset()) return true;
  // Else a notice came, and the read most likely finds what it announced:
  // a loan the stock gives at once is cheaper than asking the file system
  // (it goes back at the end of the file if the read finds nothing); only
  // a wait for a loan is for bytes the file is found to hold.
  if (env_.Quota.TryBorrow(quota_mem_size_)) {
    remaining_quota_mem_size_ += quota_mem_size_;
    return true;
  }
  if (!end && !HasUnreadBytes()) return true;
  wait_ = WaitPlan{clock_.Now() + cfg_.BorrowQuotaTimeout, false, true};
  return false;
}

bool Harvester::QuotaTimedOut(kit::Error* err) {
  metric::BorrowQuotaTimeout56.Add(1);
  Log().Error("borrow quota timeout");
  if (group_) {
    if (kit::Error e = ForceProduceLog()) {
      Log().Errorf("force produce log fail: {}", e);
      *err = e;
      return false;
    }
  }
  return true;
}

bool Harvester::EndWaitQuota(bool timed_out) {
  int64_t loan = 0;
  {
    std::lock_guard<std::mutex> lock(waker_->mu);
    loan = std::exchange(waker_->loan, 0);
  }
  wait_ = WaitPlan{};
  if (loan > 0) {
    remaining_quota_mem_size_ += loan;
    return true;
  }
  env_.QuotaWaits->Left();
  // A stop ends the reading that follows; a time-out hands on the pending
  // group and waits again.
  if (!timed_out || closed_.load(std::memory_order_acquire)) return true;
  kit::Error err;
  if (!QuotaTimedOut(&err)) {
    Finish(std::move(err));
    return false;
  }
  return true;
}

kit::Error Harvester::WhetherToProduceLog(kit::WallTime now, kit::Duration lead) {
  if (!group_) return {};
  const common::Log& l = cfg_.Log;
  // The group's age runs from the read time of its first record and is
  // taken at the time of the current answer, so that a line costs no clock
  // reading of its own.
  bool flush = group_->ShouldFlush(l.FlushNum, l.FlushSize, kit::Duration::zero()) ||
               (l.FlushTimeout > kit::Duration::zero() && now + lead - group_first_read_ >= l.FlushTimeout) ||
               (l.FlushOnEOF && reach_eof_.load(std::memory_order_acquire));
  if (!flush) return {};
  if (config_->HandledReadDelaySkipBytes > 0) {
    if (kit::Error err = SkipReadDelayBytesIfExceedThreshold()) return err;
  }
  return ForceProduceLog();
}

kit::Error Harvester::ForceProduceLog() {
  if (kit::Error err = ProduceLogGroup()) return err;
  env_.States->UpdateFunc(state_);
  state_.SetPackageSeq(state_.PackageSeq() + 1);
  return {};
}

std::string Harvester::GenContextFlow() {
  // The digest of the state key is taken at the first group and kept in a
  // few bytes: a file written slowly sends a group a line or two.
  if (!key_digest_taken_) {
    kit::Result<std::string> digest = tessera::Md5Encode(StateKey());
    if (digest && digest->size() == key_digest_.size()) {
      std::copy(digest->begin(), digest->end(), key_digest_.begin());
      key_digest_taken_ = true;
    }
  }
  const std::string_view digest = key_digest_taken_ ? std::string_view(key_digest_.data(), key_digest_.size()) : "";
  return fmt::format("{}-{}-{}", env_.UUIDDigest, digest, state_.PackageSeq());
}

void Harvester::ReturnQuota(int64_t amount) {
  // Nothing to give back books nothing: the allocator is not woken for it.
  if (amount != 0) env_.Quota.Return(amount);
}

bool Harvester::HasUnreadBytes() const {
  // Bytes the reader chain holds but has not handed on lie beyond the
  // offset too. A size that cannot be read counts as something to read.
  kit::Result<int64_t> size = CurrentSize();
  return !size || *size > state_.Offset();
}

void Harvester::ReturnUnusedQuota() {
  // A debt (records beyond the loan) stays until the group is handed on.
  if (remaining_quota_mem_size_ <= 0) return;
  ReturnLoan();
}

void Harvester::ReturnLoan() {
  ReturnQuota(remaining_quota_mem_size_);
  remaining_quota_mem_size_ = 0;
}

file::State Harvester::CopyState() {
  file::State copy = producer_->SpareState();
  state_.UnpackInto(copy);
  copy.Timestamp = typeconv::Time::FromSys(WallNow());
  if (state_.Info() && state_.Info()->HasIdentity() && !(state_.Info()->Identity() == state_.FileStateOS())) {
    metric::FileStateIsNotSame.Add(1);
    Log().Warnf("file state is not same: {}, {}", state_.FileStateOS().String(), state_.Info()->Identity().String());
    copy.FileStateOS = state_.Info()->Identity();
  }
  state_.SetIsTruncate(false);
  return copy;
}

kit::Error Harvester::ProduceRequest(const std::shared_ptr<message::PbLogGroupWrapper>& group, file::State state) {
  return producer_->Produce(group, std::move(state), config_->Done);
}

void Harvester::AppendRecord(std::shared_ptr<message::PbLogWrapper> w) {
  group_->AppendBuiltLog(std::move(w));
  const int64_t held = group_->HeldSize();
  remaining_quota_mem_size_ -= held - group_held_;
  group_held_ = held;
}

void Harvester::ReleaseGroupRoom() {
  if (!group_) return;
  group_->ReleaseRoom();
  const int64_t held = group_->HeldSize();
  remaining_quota_mem_size_ += group_held_ - held;
  group_held_ = held;
}

std::shared_ptr<message::PbLogGroupWrapper> Harvester::TakeGroup() {
  ReleaseGroupRoom();
  group_held_ = 0;
  return std::move(group_);
}

void Harvester::SettleQuotaDebt() {
  if (remaining_quota_mem_size_ >= 0) return;
  // Booked in queue order, before the output's return of the records can
  // be; a blocking send, since the allocator serves returns at all times.
  env_.Quota.Return(remaining_quota_mem_size_);
  remaining_quota_mem_size_ = 0;
}

kit::Error Harvester::ProduceLogGroup(bool* produced) {
  if (produced) *produced = false;
  if (group_ && group_->PayloadLogSize() > env_.GroupSetup->Config().MaxGroupSize) {
    metric::SplitLogGroupCnt.Add(1);
    if (produced) *produced = true;
    return ProduceSplitLogGroup(TakeGroup());
  }
  std::shared_ptr<message::PbLogGroupWrapper> group = TakeGroup();
  file::State copy = CopyState();
  const int64_t offset = copy.Offset;
  SettleQuotaDebt();
  // Before the hand-off, which may wait for the event loop: a harvester
  // waiting there keeps no loan it has no bytes to read for.
  ReturnLoanAfterGroup();
  if (kit::Error err = ProduceRequest(group, std::move(copy))) {
    ReturnQuota(remaining_quota_mem_size_ + (group ? group->HeldSize() : 0));
    remaining_quota_mem_size_ = 0;
    metric::ProduceLogGroupFail.Add(1);
    // A pipeline that stops refuses what is left: the normal end of a
    // harvester at a stop, not a fault.
    if (kit::Is(err, producer::ErrConfigPipelineClosed)) {
      Log().Debugf("produce {} fail: {}", message::String(group.get()), err);
    } else {
      Log().Errorf("produce {} fail: {}", message::String(group.get()), err);
    }
    // The group is lost: what the harvester leaves behind must not claim it.
    state_.SetOffset(handed_offset_);
    return err;
  }
  handed_offset_ = offset;
  file_metrics_->SendOffset.store(offset, std::memory_order_relaxed);
  if (produced) *produced = group != nullptr;
  return {};
}

kit::Error Harvester::ProduceSplitLogGroup(std::shared_ptr<message::PbLogGroupWrapper> group) {
  std::vector<std::shared_ptr<message::PbLogGroupWrapper>> pieces = group->Split(Log());
  const file::State end = CopyState();
  // The pieces replace the group in the harvester's account; records cut
  // by the split may weigh more than they did whole.
  remaining_quota_mem_size_ += group->HeldSize();
  for (const auto& piece : pieces) {
    piece->ReleaseRoom();
    remaining_quota_mem_size_ -= piece->HeldSize();
  }
  SettleQuotaDebt();
  kit::Error err;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::shared_ptr<message::PbLogGroupWrapper>& piece = pieces[i];
    if (err) {
      remaining_quota_mem_size_ += piece->HeldSize();
      continue;
    }
    piece->SetContextFlow(GenContextFlow());
    if (!group->HashKey().empty()) piece->SetHashKey(group->HashKey());
    file::State st = end;
    st.PackageSeq = state_.PackageSeq();
    // Only the last piece moves the read position past the group.
    if (i + 1 < pieces.size()) st.Offset = handed_offset_;
    err = ProduceRequest(piece, std::move(st));
    if (err) {
      Log().Errorf("produce log fail: {}", err);
      metric::ProduceLogGroupFail.Add(1);
      remaining_quota_mem_size_ += piece->HeldSize();
      continue;
    }
    state_.SetPackageSeq(state_.PackageSeq() + 1);
  }
  if (err) {
    state_.SetOffset(handed_offset_);
    ReturnLoan();
  } else {
    handed_offset_ = end.Offset;
    file_metrics_->SendOffset.store(end.Offset, std::memory_order_relaxed);
    ReturnLoanAfterGroup();
  }
  return err;
}

void Harvester::ReturnLoanAfterGroup() {
  // While the file has more to read, what is left of the loan takes the
  // next group's records: given back now, it would be borrowed back at once,
  // a round trip with the allocator per group. It goes back at the end of
  // the file, at the stop and after a failed hand-off.
  if (remaining_quota_mem_size_ > 0 && !closed_.load(std::memory_order_acquire) && HasUnreadBytes()) return;
  ReturnLoan();
}

std::shared_ptr<message::PbLogWrapper> Harvester::ConstructLogWrapper(const std::string& text) {
  auto w = message::PbLogWrapper::NewInline(UnixMilli(WallNow()), proto::LogContent{std::string(kContentKey), text});
  w->Size = w->PbLog()->Size();
  return w;
}

kit::Error Harvester::SkipReadDelayBytesIfExceedThreshold() {
  kit::Result<int64_t> size = CurrentSize();
  if (!size || *size - state_.Offset() < config_->HandledReadDelaySkipBytes) return {};
  std::string text = fmt::format("file {} delay is too large, skip bytes to {}, current offset: {}", state_.Source(),
                                 *size, state_.Offset());
  const logp::AlarmLogger log = Log();
  log.Error(text);
  if (log.IsValidToSendAlarm()) log.AddAlarm("SKIP_READ_DELAY_BYTES_ALARM", text);
  kit::Result<int64_t> pos = file_->file.Seek(*size, SEEK_SET);
  if (!pos) {
    Log().Errorf("seek file end fail: {}", pos.error());
    return pos.error();
  }
  source_->MoveTo(*size);
  // Everything the chain read before the position moved is dropped with
  // the skipped bytes: an entry it still held would otherwise come out
  // after the skip and count its bytes past the end of the file.
  const int64_t held = reader_->Reset();
  if (held > 0) Log().Infof("skip drops {} bytes held by the reader chain", held);
  state_.SetOffset(*size);
  file_metrics_->ReadOffset.store(*size, std::memory_order_relaxed);
  AppendRecord(ConstructLogWrapper(text));
  return {};
}

bool Harvester::FileIsTruncated() {
  kit::Result<int64_t> size = CurrentSize();
  if (!size) {
    Log().Errorf("get current size fail: {}", size.error());
    return false;
  }
  source_->KnownSize(*size);
  if (*size < state_.Offset()) {
    Log().Warnf("file is truncated, offset is: {}, size is: {}", state_.Offset(), *size);
    return true;
  }
  if (*size > state_.Offset() && HeadChanged()) {
    Log().Warnf("file is truncated and written again, its head changed, offset is: {}, size is: {}", state_.Offset(),
                *size);
    return true;
  }
  return false;
}

kit::Error Harvester::ReadAgainFromStart(const kit::Error& err) {
  Log().Warnf("file is truncated and written again, read it again from 0: {}, offset is: {}", err, state_.Offset());
  return StartOver();
}

kit::Error Harvester::StartOver() {
  file_metrics_->Truncated = true;
  // The records read before belong to what the file held: they go on with
  // the offset they were read up to.
  if (group_) {
    if (kit::Error e = ForceProduceLog()) return e;
  }
  state_.SetOffset(0);
  handed_offset_ = 0;
  state_.SetIsTruncate(true);
  file_metrics_->ReadOffset.store(0, std::memory_order_relaxed);
  read_again_ = true;
  return {};
}

bool Harvester::ReadChecksTruncation() const {
  // The read compares the bytes before the offset with those it found
  // there: a file cut below the offset or written anew there answers
  // ErrTruncated. Only the first read of a source has nothing to compare.
  return source_ && source_->ChecksNextRead();
}

bool Harvester::HeadChanged() {
  if (cfg_.Log.DisableChecksum || state_.Len() <= 0 || state_.CheckSum().empty() ||
      state_.CheckSum() == kEmptyChecksum) {
    return false;
  }
  // The head is read so rarely (a file larger after a wait whose read
  // had nothing to compare) that no harvester keeps a reader for it.
  Head head(0, *env_.Env);
  kit::Result<HeadChecksum> c = head.Checksum(file_->file, state_.Len());
  if (!c) {
    Log().Errorf("checksum head of file fail: {}", c.error());
    return false;
  }
  return c->Len != state_.Len() || c->CheckSum != state_.CheckSum();
}

bool Harvester::Wait(kit::Duration d) {
  wait_ = WaitPlan{clock_.Now() + d, false, false};
  return ParkedWait();
}

bool Harvester::ParkedWait() {
  // Made on the parking task: its wake readies this very task.
  kit::detail::Parker parker;
  ArmWait(&parker);
  int64_t waited_ns = 0;
  (void)parker.Park(0, 0, &waited_ns);
  // The waker set how the wait ended before it woke the parker.
  std::lock_guard<std::mutex> lock(waker_->mu);
  return waker_->parked_timed_out;
}

void Harvester::PrepareWaitEOF(kit::TimePoint now, kit::WallTime wall_now) {
  if (notice_ && !group_) {
    PrepareWaitNotice(kNoticedIdleCheck, now);
    return;
  }
  // A pending group is flushed by age, which only reading finds due: the
  // harvester reads again when the group is due, if no wait ends earlier
  // (with notices: without the back-off's reads before). Otherwise a group
  // would wait up to a whole back-off period past its age, holding its
  // records' quota.
  std::optional<kit::Duration> due;
  if (group_ && cfg_.Log.FlushTimeout > kit::Duration::zero()) {
    due = std::max(kit::Duration::zero(),
                   std::chrono::duration_cast<kit::Duration>(group_first_read_ + cfg_.Log.FlushTimeout - wall_now));
    if (env_.DueSlack > kit::Duration::zero()) {
      // Ends on the next step of the slack's grid: the waits of many files
      // that fall due within one step end together.
      const int64_t step = env_.DueSlack.count();
      const int64_t at = (now + *due).time_since_epoch().count();
      *due = kit::TimePoint(kit::Duration((at + step - 1) / step * step)) - now;
    }
  }
  if (notice_ && due) {
    // Where a group may go later than due (a slack), the wait ends a
    // notice's gathering later still: a line written as the group falls
    // due is noticed before the wait ends, and its read hands the group on
    // (due within the slack), instead of a wake by the clock right before
    // the one by its notice, whose read then finds nothing new.
    if (env_.DueSlack > kit::Duration::zero()) *due += env_.Notices->Gather();
    PrepareWaitNotice(std::min(*due, kit::Duration(kNoticedIdleCheck)), now);
    return;
  }
  // The second wait of a run at the end of the file: the file stayed idle
  // through a first wait, and from the next wait on its notices wake the
  // harvester. Asked for before this wait's read, so that whatever was
  // written after the last read is read then.
  const kit::Duration second = cfg_.Log.EOFBackoffInit + cfg_.Log.EOFBackoffIncrease;
  // The first reading to the end gives back its read buffer and record
  // blocks before the first back-off waits (files read at start would each
  // keep them through those waits); a file written on keeps them between
  // its waits.
  // The stack pages the reading touched go back before those first waits
  // too (once per run of end-of-file answers).
  if (!notice_asked_ && env_.Notices != nullptr && !stack_released_) {
    if (!start_released_) {
      ReleaseReadMemory();
      start_released_ = true;
    }
    kit::ReleaseUnusedStack();
    stack_released_ = true;
  }
  if (eof_wait_time_ >= std::min(second, cfg_.Log.EOFBackoffMax)) {
    if (!notice_asked_ && env_.Notices != nullptr && state_.Info()) {
      notice_asked_ = true;
      notice_ = env_.Notices->Subscribe(state_.ReadPath(),
                                        [w = waker_] { w->Wake(std::nullopt, false, /*by_notice=*/true); });
      FollowNotices(notice_.get());
    }
  }
  wait_ = WaitPlan{now + (due ? std::min(eof_wait_time_, *due) : eof_wait_time_), false, false};
}

void Harvester::EndWaitEOF(bool timed_out) {
  if (wait_.notice) {
    EndWaitNotice(timed_out);
    return;
  }
  if (!timed_out) return;
  // A whole back-off wait with nothing pending: quiet.
  if (!group_) quiet_ = true;
  if (eof_wait_time_ < cfg_.Log.EOFBackoffMax) {
    eof_wait_time_ = std::min(eof_wait_time_ + cfg_.Log.EOFBackoffIncrease, cfg_.Log.EOFBackoffMax);
  }
}

void Harvester::ReleaseReadMemory() {
  real_reader_->ReleaseIdle();
  if (records_) records_->TrimPool();
}

void Harvester::PrepareWaitNotice(kit::Duration limit, kit::TimePoint from) {
  // Going idle with nothing pending: nothing is kept for reading or for
  // records to come (the read buffer goes; the record builder goes, and
  // with it its pool: the records sent meanwhile are freed; the next record
  // makes a new one), and the wait keeps no stack. Once, and again after
  // each wait that saw no write: a file written every second would pay for
  // it with every line.
  if (!group_ && !idle_released_) {
    const bool reader_idle = real_reader_->ReleaseIdle();
    records_.reset();
    // A plain chain that holds nothing of the file goes too: the next read
    // makes a new one over the same open file.
    if (plain_reader_ && reader_idle) {
      reader_.reset();
      real_reader_ = nullptr;
    }
    kit::ReleaseUnusedStack();
    idle_released_ = true;
  }
  wait_ = WaitPlan{from + limit, true, false};
}

void Harvester::EndWaitNotice(bool timed_out) {
  // The notices that ended the wait (or came meanwhile) are taken: the read
  // that follows sees what they announced.
  if (notice_) (void)TakeNotices();
  // A wait for a pending group's due time that ended by the clock saw a
  // file still being written, not an idle one.
  if (timed_out && !group_) {
    idle_released_ = false;
    // A whole wait without a write and with nothing pending: the file is
    // quiet, and its next waits keep no task until a line comes.
    quiet_ = true;
    noticed_write_ = false;
  }
  if (closed_.load(std::memory_order_acquire) || !notice_) return;
  // Notices name the path: once the file read goes by another name (moved
  // away, replaced), they would miss its writes, and the back-off reads
  // it instead. The path is looked at after a notice that may have renamed
  // the file, and at least once per kNoticedIdleCheck; a write leaves it be.
  const uint64_t renames = file_->renames->load(std::memory_order_acquire);
  const kit::TimePoint now = clock_.Now();
  if (renames != renames_seen_ || now - path_checked_at_ >= kNoticedIdleCheck) {
    renames_seen_ = renames;
    path_checked_at_ = now;
    if (!state_.Info() || !IsSameFile(state_.ReadPath(), *state_.Info(), *env_.Env)) notice_.reset();
  }
  // Writes the notices do not report (through a shared mapping) are found
  // at least as often as the harvester wakes. The counts of notices still
  // followed stay: a wake takes no shares of them.
  if (notice_) {
    ForgetKnownSize();
  } else {
    FollowNotices(nullptr);
  }
}

kit::Result<int64_t> Harvester::Cleanup() {
  file_metrics_->Status = metric::FileStatus::Stopped;
  file_metrics_->DeleteTime.Store(WallNow());
  state_.SetFinished(true);
  kit::Result<int64_t> size = CurrentSize();
  if (!size) {
    Log().Errorf("get current size fail: {}", size.error());
  } else {
    file_metrics_->FileSize = *size;
  }
  notice_.reset();
  FollowNotices(nullptr);
  if (reader_) {
    if (kit::Error err = reader_->Close()) Log().Errorf("close reader fail: {}", err);
  }
  {
    std::lock_guard<std::mutex> lock(file_->mu);
    if (file_->file.valid()) {
      // The size taken above is the one the file is closed at: one stat
      // serves both (a file closed by the thousand at close_inactive would
      // otherwise be asked twice).
      if (!size) {
        Log().Errorf("before close file, stat file fail: {}", size.error());
        file_->last_size = state_.Offset();
      } else {
        file_->last_size = *size;
      }
      file_->closed = true;
      if (kit::Error err = file_->file.Close()) Log().Errorf("close file fail: {}", err);
    }
  }
  return size;
}

void Harvester::HandOnLast(const kit::Result<int64_t>& size) {
  const bool had_group = group_ != nullptr;
  // The last hand-on may wait its turn behind those of every other
  // harvester stopped at the same time (a close by inactivity stops
  // thousands at once): meanwhile each holds only the stack pages of its
  // own frames, not those the closing calls touched. (Ended by Resume, on
  // a task that ends others after it, the stack is not its own.)
  if (!resumed_) kit::ReleaseUnusedStack();
  (void)ProduceLogGroup();
  if (had_group) state_.SetPackageSeq(state_.PackageSeq() + 1);
  // The state left behind went back to the start of a file found
  // truncated: it says so, as the copy handed on did.
  if (read_again_) state_.SetIsTruncate(true);
  Log().Infof("harvester stopped, offset: {}, package_seq: {}, size: {}", state_.Offset(), state_.PackageSeq(),
              size ? *size : int64_t{-1});
}

}  // namespace loginput
