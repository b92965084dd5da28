// A harvester: the task that tails one file for one pipeline configuration.
//
// It reads the file from the offset its state carries through the reader
// chain, builds one record per message (record.h), packs the records into
// log groups, and hands each full or aged group with a copy of the file's
// read state to the producer of its topic pipeline. It borrows memory quota
// before it reads, only when the file holds bytes beyond its offset, books
// the memory each record adds to its group (HeldSize) against it, and
// gives back what its records did not use after each group and before each
// wait at the end of the file (the output gives back the HeldSize of each
// group it has sent), so idle harvesters hold no quota. It waits at the end
// of the file with a growing back-off, cut short when a pending group is
// due by its age, and ends on a stop request, on the
// rule's close settings, when the file is truncated or gone, or when its
// pipeline no longer takes groups.
//
// Truncation: after each wait at the end of the file the harvester asks
// whether the file still holds what it read. A file smaller than the
// offset was truncated; a larger one is trusted only while its head still
// has the checksum of the state: a copy-truncated file written again past
// the offset during the wait shows no shrink, and reading on from the old
// offset would lose the new content before it. Either way the harvester
// ends as truncated, and the next start decision reads the file from 0.
// The next read checks too (FileSource, source.h): it starts a little
// before the read position and compares those bytes with the ones read
// there, which catches a refill whose head is the same as before (a fixed
// header longer than the head the checksum covers). A read that finds them
// changed ends the harvester as truncated, with the pending group handed
// on first and a final state at offset 0 marked truncated, so that the
// next start decision reads the file from 0 as well.
//
// Read positions: every state a harvester hands on (to the pipeline, whose
// acknowledger commits it to the checkpoint store, and to the state table)
// covers only records that were handed to the pipeline:
//  - a group split into pieces hands its earlier pieces on with the offset
//    at which the group began; only the last piece carries the offset of
//    its end, so acknowledging an early piece never commits past pieces
//    not sent yet; a piece the pipeline refuses stops the rest;
//  - after a refused group the harvester's state falls back to the offset
//    of what the pipeline took, so the final state it leaves behind does
//    not skip the lost records.
//
//   auto h = loginput::NewHarvester(env, config, producer, path_info, state);
//   kit::Go("harvester", [&] { (*h)->Run(); });  // the registry's task
//   (*h)->Stop();                                  // from any task
//
// Thread safety: Run (or Start) and everything it calls run on the
// harvester's steps, one at a time, each on one task.
// Stop, StopAndTake, Stopped, CurrentSize, ReachEOF, StartTime, EofStartTime, UUID, StateKey,
// Config, Source, StateFileSize, TimeToClose, CheckOpenFile and the
// identity of the state are safe from any task. State() and Packed() are
// for the maker before the start and the registry after Run has returned.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

#include "basis/logp/alarm_logger.h"
#include "platform/osenv/env.h"
#include "common/config.h"
#include "common/file/file.h"
#include "common/file/state.h"
#include "common/message/pb_log_group_wrapper.h"
#include "common/model/pipeline_config.h"
#include "common/reader/line.h"
#include "common/reader/reader.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/result.h"
#include "kit/shared_text.h"
#include "kit/timer.h"
#include "monitor/metric/file_metrics.h"
#include "pipeline/inputs/log/head.h"
#include "pipeline/inputs/log/notices.h"
#include "pipeline/inputs/log/record.h"
#include "pipeline/inputs/log/source.h"
#include "pipeline/inputs/log/states.h"
#include "pipeline/processors/processors.h"
#include "pipeline/producer/producer.h"
#include "resource/quota.h"
#include "resource/ratelimiter/ratelimiter.h"

namespace kit::detail {
class Parker;
}  // namespace kit::detail

namespace loginput {

// The harvesters of one input that wait for a loan of the memory quota, in
// the order they asked. Their waits keep no task and no stack (ten thousand
// files found at start would each park one until the stock serves them):
// one pooled task, running while anyone waits, borrows on the allocator's
// queue as one waiting borrower would, and hands each loan to the first
// harvester still waiting, which it resumes. A loan nobody waits for any
// more goes back.
class QuotaLine : public std::enable_shared_from_this<QuotaLine> {
 public:
  // One wait in the line.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Ends wait `n` with a loan of `amount`, if that wait still waits.
    virtual bool TakeLoan(uint64_t n, int64_t amount) = 0;
    // Whether wait `n` still waits.
    virtual bool Waits(uint64_t n) = 0;
  };

  // Queues wait `n` of `w` for a loan of `amount` from `quota`; starts the
  // borrowing task unless it runs. Every wait of one line borrows alike.
  void Join(std::shared_ptr<Waiter> w, uint64_t n, const resource::Quota& quota, int64_t amount);
  // A wait of the line ended without a loan (a stop, its time-out): the
  // borrowing task looks again whether anyone still waits.
  void Left();
  // Waits queued, ended ones that were not looked at yet included (tests).
  size_t Queued();

 private:
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    uint64_t n = 0;
  };
  void Serve(resource::Quota quota, int64_t amount);
  // Drops ended waits from the front; whether anyone waits. mu_ held.
  bool PruneLocked();

  std::mutex mu_;
  std::deque<Entry> line_;  // guarded by mu_
  bool serving_ = false;    // guarded by mu_
  const kit::Chan<kit::Unit> left_ = kit::MakeChan<kit::Unit>(1);
};

// The settings a harvester reads, taken from the agent's configuration.
struct HarvesterConfig {
  int64_t QuotaMemSize = 524288;
  kit::Duration BorrowQuotaTimeout = std::chrono::minutes(1);
  // The section `input.log`: flushing, end-of-file back-off, nil_log_timeout,
  // disable_checksum and the reader chain's settings.
  common::Log Log;
  bool DisablePath = false;
  int64_t LogMaxBytes = 524288;
  kit::Duration RateLimiterMaxLogTime = std::chrono::seconds(30);
  common::Autodiscover Autodiscover;
  kit::Duration OutdatedTimeThreshold = std::chrono::hours(1);

  static HarvesterConfig From(const common::Config& config);
};

// What the harvesters of one input share. The environment itself and
// everything it borrows must outlive the harvesters made with it.
struct HarvesterEnv {
  HarvesterConfig Config;
  // How groups are made (limits, clock, source address).
  std::shared_ptr<const message::GroupSetup> GroupSetup;
  // Dates states and records, times the back-off, the quota wait and the
  // close settings.
  kit::Clock* Clock = &kit::SystemClock();
  // Opens and reads the files; required.
  osenv::Env* Env = nullptr;
  // The input's state table.
  loginput::States* States = nullptr;
  // The memory quota, and the line of harvesters waiting for a loan
  // (shared by copies of the environment; required).
  resource::Quota Quota;
  std::shared_ptr<QuotaLine> QuotaWaits = std::make_shared<QuotaLine>();
  // The disk limiter as reads see it: AllowRead admits n bytes read (unset:
  // every read is admitted), ReadBurst is the most it admits at once (0: no
  // bound), so that no ask is larger. LimitReads binds both to a limiter.
  std::function<bool(int64_t)> AllowRead;
  int64_t ReadBurst = 0;
  // Binds AllowRead and ReadBurst to `limiter`; null admits everything.
  void LimitReads(std::shared_ptr<ratelimiter::RateLimiter> limiter);
  // The global processor chain (unset: records pass unchanged) and its
  // field count.
  std::function<processors::RunResult(message::Event*)> GlobalProcessors;
  int GlobalProcessorsNum = 0;
  // What the processors of a rule's chain are built with (the agent's
  // settings, the clock, the tenants); its logger and share are replaced by
  // the harvester's logger and the rule's share.
  processors::Context Processors;
  // The agent's UUID digest (it names the groups' context flow), and the
  // host values records may carry.
  std::string UUIDDigest;
  std::string Hostname;
  std::string JoinedLabel;
  // The input's logger.
  logp::Logger Logger;
  // Change notices of the files (the input's): an idle harvester with
  // nothing pending waits for a notice of its file, or kNoticedIdleCheck,
  // instead of reading once per back-off period. Null: it always reads
  // once per back-off period.
  std::shared_ptr<FileNotices> Notices;
  // The running-harvester gauge, lowered when a harvester ends.
  std::function<void()> HarvesterEnded;
  // How much later than its due time the wait for a pending group may end,
  // so that the waits of many files end at once (one wake-up of the pool
  // and of the clock for all of them, not one each); zero: at the due time.
  // With notices followed, a read that reaches the end of the file this
  // near the due time of its group hands it on at once instead, and the
  // wait ends the notices' gathering (FileNotices::Gather) later still, so
  // that the notice of a line written as the group falls due comes first.
  kit::Duration DueSlack{};
};

class Harvester {
 public:
  ~Harvester();
  Harvester(const Harvester&) = delete;
  Harvester& operator=(const Harvester&) = delete;

  // Reads until the harvester ends, on the calling task and on pooled tasks
  // it starts (see Start); the error that ended it, or none.
  kit::Error Run();
  // Reads on the calling task until the first wait at the end of the file,
  // and returns then: a waiting harvester keeps no task and no stack. Its
  // timer, a notice of its file or its stop starts a pooled task that goes
  // on from the state kept in the harvester, until the next wait. `done`
  // gets the error that ended the harvester, or none, once it has ended and
  // handed on what was left (on the task of the last step; the harvester
  // must live until then, and may be destroyed from `done`). Call once.
  void Start(std::function<void(kit::Error)> done);
  // Asks the harvester to end; idempotent, from any task.
  void Stop();
  // Asks the harvester to end, as Stop does, and answers whether that took
  // over a wait that kept no task (at the end of the file or in the quota
  // line): the harvester then goes on only by Resume, which the caller owes
  // it, on a task of the caller's choice (a closer that ends thousands of
  // harvesters at once ends many on one task instead of starting one task
  // each). False: it goes on by itself, as after Stop.
  bool StopAndTake();
  // After StopAndTake answered true: ends the harvester on the calling task,
  // its done callback included (which may destroy it).
  void Resume();

  // The open file's size: 0 before it is open, its size when it was closed
  // once it is closed.
  kit::Result<int64_t> CurrentSize() const;
  // Whether the harvester was asked to end, or has ended.
  bool Stopped() const { return closed_.load(std::memory_order_acquire); }
  // Whether the last read ended at the end of the file.
  bool ReachEOF() const { return reach_eof_.load(std::memory_order_acquire); }
  // When Run began reading, and when the current run of end-of-file answers
  // began; unset otherwise. Steady time of the environment's clock.
  std::optional<kit::TimePoint> StartTime() const { return Load(start_time_); }
  std::optional<kit::TimePoint> EofStartTime() const { return Load(eof_start_time_); }
  const std::string& UUID() const { return uuid_; }
  const std::string& StateKey() const { return file_metrics_->Identifier; }
  // The file's read state; after Run returned, the final (finished) state.
  file::State State() const { return state_.Unpack(); }
  // The same, packed as the harvester keeps it (storing it shares its path).
  const file::PackedState& Packed() const { return state_; }
  const std::shared_ptr<metric::FileMetrics>& FileMetrics() const { return file_metrics_; }
  // The file name shown to users.
  const std::string& ConsoleFilepath() const { return console_filepath_.str(); }
  // The configuration the harvester reads for.
  const std::shared_ptr<model::PipelineConfig>& Config() const { return config_; }
  // The path the file was found at, and the size its state's file
  // information gave; both fixed when the harvester is made.
  const std::string& Source() const { return state_.Source(); }
  int64_t StateFileSize() const { return state_.Info() ? state_.Info()->Size() : 0; }

  // The inactivity and age tests of the close settings at `now`: the
  // reason to close ("CloseInactive is 30s and file has been inactive:
  // 31s"), or none. The harvester's loop and the closer both ask it.
  std::optional<std::string> TimeToClose(const model::CloserConfig& closer, kit::TimePoint now) const;

  // The open file as the closer examines it: its information with identity
  // (or the failure to learn it), the path it was opened under, and, when
  // asked for, whether the system reports it deleted. None while no file is
  // open and once it is closed. InPlace instead (and nothing else set): the
  // file's notices say nothing renamed or removed it since the check that
  // KeepOpenFile was given, less than kNoticedIdleCheck ago.
  struct OpenFileCheck {
    kit::Result<std::shared_ptr<const file::FileInfo>> Info;
    std::string Path;
    bool Removed = false;
    bool InPlace = false;
    // The notices' rename count taken before the file was examined.
    std::optional<uint64_t> Renames;
  };
  std::optional<OpenFileCheck> CheckOpenFile(bool removed) const;
  // The closer found the file of `check` where it was: later checks answer
  // InPlace until a notice may have moved it.
  void KeepOpenFile(const OpenFileCheck& check) const;

 private:
  friend kit::Result<std::unique_ptr<Harvester>> NewHarvester(const HarvesterEnv&,
                                                              std::shared_ptr<model::PipelineConfig>,
                                                              std::shared_ptr<producer::Producer>,
                                                              const model::PathInfo&, file::State);
  Harvester(const HarvesterEnv& env, std::shared_ptr<model::PipelineConfig> config,
            std::shared_ptr<producer::Producer> producer, file::State state);

  static std::optional<kit::TimePoint> Load(const std::atomic<int64_t>& t);
  static void StoreTime(std::atomic<int64_t>& t, std::optional<kit::TimePoint> v);

  // Opens the file before the first step (the first read makes the chain).
  kit::Error BeginReading();
  // Reads until the harvester ends (false, *err the cause or none) or
  // waits at the end of the file (true, wait_ set up).
  bool ReadSteps(kit::Error* err);
  // A step on the current task: ReadSteps, then the wait or the end.
  void Step();
  // After a wait on a task of its own: EndWait, and steps on.
  void Continue(bool timed_out);
  // Ends a wait (`timed_out`: it lasted its whole time) and looks for a
  // truncation the read will not see; false when that ended the harvester.
  bool EndWait(bool timed_out);
  // Asks for the memory the read after a wait goes through at once: a
  // file written slowly, among a thousand others, finds it out of the
  // cache at every wake, and the misses, taken one after the other along
  // the read, were most of what a wake cost the harvester's own code.
  void PrefetchForWake() const;
  // Ends the harvester: clean-up, the last hand-on, then done_.
  void Finish(kit::Error err);
  // Sets the wait of wait_ going: its timer, and the notices of the file
  // when it waits for them. The first of them, or the stop, ends it: it
  // wakes `parker` (non-null), where the task stays parked meanwhile, or
  // else goes on by Continue on a new pooled task.
  void ArmWait(kit::detail::Parker* parker);
  kit::Error NewFile();
  kit::Error NewReader();
  // `now_read`: the clock's time of an answer for which it was read
  // already (none: read when needed).
  kit::Error HandleLog(message::Log& log, std::optional<kit::TimePoint> now_read);
  // Borrows quota for the next read where the file may hold bytes beyond
  // the offset; false: the loan comes by a wait in the environment's line
  // (wait_ set up; the wait's end books the loan).
  bool BorrowForRead();
  // After a wait in the quota line: books its loan, or does what a wait
  // that timed out does; false when that ended the harvester.
  bool EndWaitQuota(bool timed_out);
  // A wait for quota timed out: counted and logged, and the pending group
  // handed on; false (*err) when that failed.
  bool QuotaTimedOut(kit::Error* err);
  // `now`: the time of the reader's answer; `lead`: how much before its
  // age passes flush_timeout the group may go.
  kit::Error WhetherToProduceLog(kit::WallTime now, kit::Duration lead = kit::Duration::zero());
  kit::Error ForceProduceLog();
  // Hands the group on; `produced` says whether there was one.
  kit::Error ProduceLogGroup(bool* produced = nullptr);
  kit::Error ProduceSplitLogGroup(std::shared_ptr<message::PbLogGroupWrapper> group);
  kit::Error ProduceRequest(const std::shared_ptr<message::PbLogGroupWrapper>& group, file::State state);
  void ReturnQuota(int64_t amount);
  // Appends a record to group_ and books the memory it added to the group
  // against the loan.
  void AppendRecord(std::shared_ptr<message::PbLogWrapper> w);
  // Gives back the room group_ keeps for records to come, and its quota.
  void ReleaseGroupRoom();
  // group_, moved out to be handed on, with its unused room given back.
  std::shared_ptr<message::PbLogGroupWrapper> TakeGroup();
  // Whether the open file holds bytes beyond the read offset (also when its
  // size cannot be read).
  bool HasUnreadBytes() const;
  // Gives back the part of the loan the records have not used, before a
  // wait at the end of the file.
  void ReturnUnusedQuota();
  // Gives back what is left of the loan, a debt included (negative).
  void ReturnLoan();
  // As a group is handed on: gives back the part of the loan left, unless
  // the reading goes on (the next group's records take it).
  void ReturnLoanAfterGroup();
  // Books quota the records used beyond what was borrowed, before they are
  // handed on: the output gives back their full size once it sent them,
  // which must never exceed what was booked as borrowed.
  void SettleQuotaDebt();
  file::State CopyState();
  kit::Error SkipReadDelayBytesIfExceedThreshold();
  void ReachLimit(int64_t bytes);
  // Counts `bytes` read and asks the disk limiter for them once per
  // metering chunk, and for what is left at the end of the file.
  void MeterRead(int64_t bytes, bool eof);
  // Adds the bytes read since the last report to the account's counter,
  // which every harvester of the account shares: lines are reported in
  // chunks, and whatever is left at the end of the file and at the end.
  void ReportReadBytes();
  // Whether the file no longer holds what was read: smaller than the
  // offset, or larger with a head that differs from the state's.
  bool FileIsTruncated();
  // A read found the file truncated (`err`, ErrTruncated): hands on the
  // pending group, and leaves the file to be read again from 0.
  kit::Error ReadAgainFromStart(const kit::Error& err);
  // The file was found truncated: the pending group goes on with the offset
  // it was read up to, and the state starts over at 0, marked truncated.
  kit::Error StartOver();
  bool HeadChanged();
  // Whether the read after a wait checks the bytes before the offset
  // (FileSource): then a truncation needs no test of its own.
  bool ReadChecksTruncation() const;
  // Waits d on the calling task, or until the harvester is stopped; true
  // after the full wait.
  bool Wait(kit::Duration d);
  // Arms the wait wait_ plans and parks the calling task until it ends;
  // whether it timed out.
  bool ParkedWait();
  // Sets up wait_ at the end of the file: the back-off, a pending group's
  // due time, or a notice of the file.
  // `now` and `wall_now`: the end of the file's time, by both clocks.
  void PrepareWaitEOF(kit::TimePoint now, kit::WallTime wall_now);
  // After the wait at the end of the file.
  void EndWaitEOF(bool timed_out);
  // A wait for a notice of the file (or `limit`, or the stop); notices end
  // when the file no longer goes by its name (EndWaitNotice).
  // The wait's `limit` counts from `from`.
  void PrepareWaitNotice(kit::Duration limit, kit::TimePoint from);
  void EndWaitNotice(bool timed_out);
  // Gives back the read buffer and the record pool's free blocks.
  void ReleaseReadMemory();
  // Closes the file and the reader chain; the file's size before the close.
  kit::Result<int64_t> Cleanup();
  // Hands on what is left (the last group, or the final state) after
  // Cleanup, from a frame of Run's: the wait for the hand-on holds as few
  // stack pages as the waits of the reading.
  void HandOnLast(const kit::Result<int64_t>& size);
  void NewMetrics();
  kit::SharedText GenerateConsoleFilepath(const model::PathInfo& info);
  util::PairList ParseConsoleFilepath();
  std::shared_ptr<message::PbLogWrapper> ConstructLogWrapper(const std::string& text);
  // The harvester's logger: the input's, named "harvester", with the
  // fields of the configuration and the file, and the rule's alarms. Made
  // where it is used (a harvester logs at its start and end, and on
  // faults) and held by the reader chain and the record builder while they
  // live, rather than kept for every file.
  logp::AlarmLogger Log() const;
  std::unique_ptr<RecordBuilder> NewRecordBuilder(logp::AlarmLogger log) const;
  // The record builder, made anew if an idle wait let it go.
  RecordBuilder& Records();
  // The context flow of the next group: the agent's digest, the state
  // key's (taken at the first group and kept) and the package sequence.
  std::string GenContextFlow();
  kit::WallTime WallNow() const { return clock_.WallNow(); }

  const HarvesterEnv& env_;
  const HarvesterConfig& cfg_;
  kit::Clock& clock_;
  std::shared_ptr<model::PipelineConfig> config_;
  std::string uuid_;
  // The task the harvester started on, named in its log records.
  std::string task_id_;
  std::shared_ptr<producer::Producer> producer_;
  // The file's state, packed as the state table keeps it: the table's
  // entry, the file metrics and the console path hold its path, not copies.
  file::PackedState state_;
  // Offset up to which records were handed to the pipeline.
  int64_t handed_offset_ = 0;

  // The open file, shared with the file metrics' size function, which may
  // outlive the harvester.
  struct OpenFile {
    mutable std::mutex mu;  // guards the fields against Size from other tasks
    file::File file;
    bool closed = false;
    int64_t last_size = 0;
    // The change notices of the file while the harvester holds a
    // subscription, and the size found last with the notice count it was
    // found at: while no notice came since, the size is answered without
    // asking the file system (the heartbeat asks for every file).
    std::shared_ptr<const std::atomic<uint64_t>> changes;
    mutable std::optional<std::pair<uint64_t, int64_t>> known;
    // The rename count of the notices, and the count and time at which the
    // closer last found the file in place.
    std::shared_ptr<const std::atomic<uint64_t>> renames;
    mutable std::optional<std::pair<uint64_t, kit::TimePoint>> kept;
    kit::Result<int64_t> Size() const;
    // The size found last while no notice came since (none: not known).
    std::optional<int64_t> UnchangedSize() const;
    // The notice count now, taken before a read (0 without notices).
    uint64_t Mark() const;
    // A read begun at notice count `mark` met the end of the file at `end`:
    // the size found last, until a notice moves the count past `mark`.
    void FoundEnd(uint64_t mark, int64_t end) const;
  };
  // Lets file_'s size follow `s`'s notices (none: asks the file system
  // every time); forgets the size found last. Called with notice_ whenever
  // it changed (with none once it is let go).
  void FollowNotices(const FileNotices::Subscription* s);
  // Forgets the size found last, still following the same notices.
  void ForgetKnownSize();
  // Whether notice_ was told of a change since the last call; takes it.
  bool TakeNotices();
  std::shared_ptr<OpenFile> file_ = std::make_shared<OpenFile>();
  // The line reader reads the file through this source.
  std::unique_ptr<FileSource> source_;
  // Whether a read found the file truncated: the final state is then at 0.
  bool read_again_ = false;
  reader::LogLine* real_reader_ = nullptr;
  std::unique_ptr<reader::Reader> reader_;
  // Whether the chain is the line reader and the newline stripper alone
  // (nothing above them keeps lines): then an idle wait lets the chain go
  // while the line reader holds nothing, and the next read makes it anew
  // (null meanwhile).
  bool plain_reader_ = false;

  // What the reading keeps between its steps: the close settings (the
  // configuration's, which it keeps while the harvester lives).
  const model::CloserConfig* closer_ = nullptr;
  bool close_by_time_ = false;
  // Whether the last answer of the reader chain was a line, and the lines
  // since the close settings were last tested.
  bool answered_line_ = false;
  int64_t lines_since_close_check_ = 0;
  // The wait at the end of the file a step ended with: until when at most,
  // and whether a notice of the file ends it too.
  struct WaitPlan {
    // When it ends at the latest, by the environment's clock.
    kit::TimePoint until{};
    bool notice = false;
    // A wait in the quota line for a loan.
    bool quota = false;
  };
  WaitPlan wait_;
  // Ends a wait once: the first of its timer, a notice and the stop
  // continues the harvester. Shared with the timer, the notices and the
  // quota line, which may call it late (a timer whose callback runs as it
  // is stopped or set again): each wait has its own number and time-out,
  // and a call for another one does nothing. One timer serves every wait,
  // set again for each (a file written slowly makes no timer per line).
  struct Waker final : QuotaLine::Waiter {
    std::mutex mu;
    uint64_t wait = 0;    // guarded by mu: the number of the wait armed last
    bool armed = false;   // guarded by mu
    bool notice = false;  // guarded by mu: a notice ends the wait
    bool quota = false;   // guarded by mu: a loan of the quota line ends the wait
    int64_t loan = 0;     // guarded by mu: the loan that ended the last quota wait
    // How the armed wait goes on: by a wake of `parker`, where its task
    // is parked (on that task's stack; the one wake of the wait is its
    // last use), with `parked_timed_out` telling how it ended; or by
    // Continue of `owner` on a new pooled task. A parker is woken
    // directly, not through a channel: a file written slowly is woken so
    // once a line, by the notices' task among a thousand others.
    kit::detail::Parker* parker = nullptr;  // guarded by mu
    bool parked_timed_out = false;          // guarded by mu
    Harvester* owner = nullptr;             // set once
    kit::Clock* clock = nullptr;            // set once
    kit::Timer timer;                       // guarded by mu: made by the first wait
    kit::TimePoint due{};                   // guarded by mu: when the armed wait times out
    // Ends wait `n` (any armed one: none) if it is still armed.
    void Wake(std::optional<uint64_t> n, bool timed_out, bool by_notice = false);
    // Ends the armed wait, if any; true when it kept no task, so that the
    // caller goes on with it (a parked one goes on by itself).
    bool Take();
    // The timer's call: ends the armed wait if its time has come.
    void TimeUp();
    bool TakeLoan(uint64_t n, int64_t amount) override;
    bool Waits(uint64_t n) override;
    // Goes on from a wait just ended under mu: by a wake of `to_wake` (the
    // parker it took from the wait), else by Continue on a new pooled task.
    void GoOn(kit::detail::Parker* to_wake, bool timed_out);
  };
  const std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::function<void(kit::Error)> done_;

  // Set by the first Stop or StopAndTake, which alone does its work.
  std::atomic<bool> closed_{false};

  // The path shown to users: the state's own where it is the same.
  kit::SharedText console_filepath_;
  util::PairList parsed_console_filepath_;
  std::atomic<int64_t> start_time_{INT64_MIN};
  std::atomic<int64_t> eof_start_time_{INT64_MIN};
  kit::Duration eof_wait_time_{};
  // Notices of the file, from the second back-off wait of a run; asked
  // for once per harvester.
  std::unique_ptr<FileNotices::Subscription> notice_;
  bool notice_asked_ = false;
  // notice_'s change count up to which its notices were taken: a notice
  // that comes while no wait is armed ends the next wait at once.
  uint64_t notices_taken_ = 0;
  // notice_'s rename count when the path was last found to name the file
  // (none yet: the first wake looks), and when that was.
  uint64_t renames_seen_ = UINT64_MAX;
  kit::TimePoint path_checked_at_{};
  // Whether the memory of an idle wait was released since the last wait
  // that saw no write (see WaitNotice).
  bool idle_released_ = false;
  // Whether the read memory was released in this run of end-of-file
  // answers of a harvester without notices.
  bool idle_read_released_ = false;
  // Whether the stack was released in this run of end-of-file answers
  // before the notices were asked for.
  bool stack_released_ = false;
  // Whether a whole wait since the last line saw no write and nothing
  // pending (a notice wait that timed out, a back-off wait):
  // from then on the waits keep no task.
  bool quiet_ = false;
  // Whether a line was read while notices were followed, since the file
  // was last quiet: its waits for notices park the task.
  bool noticed_write_ = false;
  // Whether the read buffer and record blocks of the first reading to the
  // end went back (see WaitEOF).
  bool start_released_ = false;
  // Whether the end runs by Resume, on a task that ends other harvesters
  // too: the task's stack is not this harvester's to give back.
  bool resumed_ = false;
  std::atomic<bool> reach_eof_{false};
  std::unique_ptr<processors::Processors> console_processors_;
  int64_t quota_mem_size_ = 0;
  int64_t remaining_quota_mem_size_ = 0;
  std::shared_ptr<message::PbLogGroupWrapper> group_;
  // The short digest of the state key (tessera::Md5Encode), once a group
  // needed it.
  std::array<char, 16> key_digest_{};
  bool key_digest_taken_ = false;
  // What group_ was booked against the loan for: its HeldSize.
  int64_t group_held_ = 0;
  // When the first record of group_ was read.
  kit::WallTime group_first_read_{};
  std::shared_ptr<metric::FileMetrics> file_metrics_;
  std::shared_ptr<metric::AccountStatus> status_metrics_;
  // Made when the reading begins, with the logger of the running task, and
  // again by the first record after an idle wait that let it go (Records()).
  std::unique_ptr<RecordBuilder> records_;
  std::optional<kit::TimePoint> nil_log_start_time_;
  std::optional<kit::TimePoint> last_reach_limit_time_;
  // Bytes read and not yet asked of the limiter, and how many are asked at
  // once (never more than the limiter's burst, which it could never cover).
  int64_t unmetered_bytes_ = 0;
  int64_t meter_chunk_ = 0;
  int64_t unreported_read_bytes_ = 0;
  int64_t read_failures_ = 0;
};

// A harvester for the file of `state` (which carries the start offset and
// package sequence) under `config`, handing its groups to `producer`, the
// producer of the configuration's running topic pipeline (not null; the
// maker of the harvester looks it up). Errors: "new harvester fail: <cause>"
// around the rule chain's error.
kit::Result<std::unique_ptr<Harvester>> NewHarvester(const HarvesterEnv& env,
                                                     std::shared_ptr<model::PipelineConfig> config,
                                                     std::shared_ptr<producer::Producer> producer,
                                                     const model::PathInfo& path_info, file::State state);

}  // namespace loginput
