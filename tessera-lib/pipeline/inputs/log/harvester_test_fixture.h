// The harvester tests' fixture (header only): a real topic pipeline whose
// test output records every group and commits through the checkpoint store,
// the memory quota, the state table, and harvesters started on tasks of
// their own. Shared by the harvester's and the harvester registry's tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "basis/metric/metric_list.h"
#include "platform/osenv/error.h"
#include "checkpointer/checkpointer.h"
#include "common/tessera/tessera.h"
#include "kit/tasks.h"
#include "monitor/metric/account_status.h"
#include "pipeline/acker/default_acker/default_acker.h"
#include "pipeline/inputs/log/harvester.h"
#include "pipeline/inputs/log/log_test_util.h"
#include "pipeline/inputs/nop_input.h"
#include "pipeline/topic_pipeline.h"
#include "resource/quota.h"
#include "testsupport/matchers.h"

namespace loginput::testing {

constexpr int64_t kQuotaStock = int64_t{256} << 20;
constexpr int64_t kQuotaMemSize = 512 * 1024;

using inputs::NopInput;

// What the test output saw of one group.
struct SentGroup {
  std::string ContextFlow;
  int64_t Num = 0;
  std::vector<std::string> Contents;  // "__content__" of each record
  int64_t Lent = 0;                   // records whose "__content__" is lent
  // The other fields of each record, "key=value" in order.
  std::vector<std::vector<std::string>> Fields;
  // Where each record, and the text of its "__content__", lay in memory
  // (compared, never read: the memory may be gone).
  std::vector<uintptr_t> RecordAt;
  std::vector<uintptr_t> TextAt;
};

// Shared between the test and the outputs it makes.
struct Sink {
  std::mutex mu;
  std::vector<SentGroup> groups;
  std::vector<acker::FileStates> commits;
  kit::Chan<int64_t> return_ch;
  // While set, Publish waits until the test releases it.
  bool gated = false;
  // Unless negative, how many more batches go out; every batch after them
  // fails until the output group stops, and is then dropped.
  std::atomic<int> to_send{-1};
  kit::Chan<kit::Unit> release = kit::MakeChan<kit::Unit>(100);
  std::atomic<int> publishing{0};

  size_t Groups() {
    std::lock_guard<std::mutex> lock(mu);
    return groups.size();
  }
  size_t Records() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const SentGroup& g : groups) n += g.Contents.size();
    return n;
  }
  std::vector<SentGroup> TakeGroups() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(groups, {});
  }
  // The offsets and package sequences committed, in order.
  std::vector<std::pair<int64_t, int64_t>> Committed() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& c : commits) {
      for (const auto& [id, s] : c) out.emplace_back(s.Offset, s.PackageSeq);
    }
    return out;
  }
};

// A test output: records every group, gives back its quota as the
// log-service output does once it has sent a list, and reports the batch.
class TestOutput final : public outputs::Output {
 public:
  TestOutput(int id, std::shared_ptr<ctx::PipelineContext> c, Sink* sink) : id_(id), ctx_(std::move(c)), sink_(sink) {}
  void Close() override {}
  int ID() const override { return id_; }
  kit::Error Publish(outputs::OutputContext& oc, const message::Batch& batch) override {
    ++sink_->publishing;
    if (sink_->gated) sink_->release.Recv();
    if (sink_->to_send.load() >= 0 && sink_->to_send.fetch_sub(1) <= 0) {
      // Dropped as the log-service output drops at its stop: the quota
      // comes back, the lines are never sent.
      oc.Done().Recv();
      for (const auto& g : batch.PbLogGroupWrapperList) {
        if (g) resource::ReturnQuota(sink_->return_ch, g->HeldSize());
      }
      ctx_->FailSeqCh.Send(batch.Seq);
      return kit::Error::New("output publish timeout when closing");
    }
    for (const auto& g : batch.PbLogGroupWrapperList) {
      if (!g) continue;
      SentGroup s;
      s.ContextFlow = g->PbLogGroup()->ContextFlow;
      s.Num = g->Num();
      for (const auto& log : g->PbLogGroup()->Logs) {
        s.Contents.push_back(std::string(log->Contents.at(0).Text()));
        s.RecordAt.push_back(reinterpret_cast<uintptr_t>(log.get()));
        s.TextAt.push_back(reinterpret_cast<uintptr_t>(log->Contents.at(0).Text().data()));
        if (log->Contents.at(0).Lent) ++s.Lent;
        std::vector<std::string>& fields = s.Fields.emplace_back();
        for (size_t i = 1; i < log->Contents.size(); ++i) {
          fields.push_back(log->Contents[i].Key + "=" + std::string(log->Contents[i].Text()));
        }
      }
      resource::ReturnQuota(sink_->return_ch, g->HeldSize());
      std::lock_guard<std::mutex> lock(sink_->mu);
      sink_->groups.push_back(std::move(s));
    }
    ctx_->SeqCh.Send(batch.Seq);
    return {};
  }

 private:
  int id_;
  std::shared_ptr<ctx::PipelineContext> ctx_;
  Sink* sink_;
};

// The system's files, whose reads of the body fail with the queued errors
// first. Head reads (the open-time check, the truncation test) ask for
// check_sum_bytes at most and are not failed; a harvester reads the body
// in reads of more.
class ReadFaultEnv final : public osenv::EnvWrapper {
 public:
  ReadFaultEnv() : osenv::EnvWrapper(osenv::Default()) {}
  void QueueReadError(kit::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(std::move(err));
  }
  kit::Result<std::unique_ptr<osenv::ReadableFile>> NewReadableFile(const std::string& path) override {
    auto f = target().NewReadableFile(path);
    if (!f) return f.error();
    return std::unique_ptr<osenv::ReadableFile>(new File(this, std::move(*f)));
  }

 private:
  class File final : public osenv::ReadableFile {
   public:
    File(ReadFaultEnv* env, std::unique_ptr<osenv::ReadableFile> f) : env_(env), f_(std::move(f)) {}
    kit::Result<size_t> Read(char* buf, size_t n) override {
      if (kit::Error err = Fault(n)) return err;
      return f_->Read(buf, n);
    }
    kit::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
      if (kit::Error err = Fault(n)) return err;
      return f_->ReadAt(offset, buf, n);
    }
    kit::Result<int64_t> Seek(int64_t offset, osenv::Whence whence) override { return f_->Seek(offset, whence); }
    kit::Result<osenv::FileInfo> Stat() override { return f_->Stat(); }

   private:
    kit::Error Fault(size_t n) {
      if (n <= kHeadReadBytes) return {};
      std::lock_guard<std::mutex> lock(env_->mu_);
      if (env_->errors_.empty()) return {};
      kit::Error err = env_->errors_.front();
      env_->errors_.erase(env_->errors_.begin());
      return err;
    }

    ReadFaultEnv* env_;
    std::unique_ptr<osenv::ReadableFile> f_;
  };
  static constexpr size_t kHeadReadBytes = 1024;

  std::mutex mu_;
  std::vector<kit::Error> errors_;
};

inline std::string Lines(int from, int to, size_t width = 0) {
  std::string out;
  for (int i = from; i < to; ++i) {
    std::string l = "line " + std::to_string(i);
    if (l.size() < width) l.append(width - l.size(), 'x');
    out += l + "\n";
  }
  return out;
}

class HarvesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartQuota(kQuotaStock);

    checkpointer::Options co;
    co.env = &osenv::Default();
    co.data_dir = dir_.path();
    co.config.DisableMigrate = true;
    co.clock = clock_.get();
    co.logger = log_.logger.Named("checkpointer");
    auto ck = checkpointer::Checkpointer::Open(std::move(co));
    ASSERT_THAT(ck, testsupport::IsOk());
    ckpt_ = std::move(*ck);

    inputs_.Register("log", [this] { return kit::Result<std::shared_ptr<inputs::Input>>(LogInput()); });
    inputs_.StartAll();
    outputs_.Register("quill",
                      [this](int i, std::shared_ptr<ctx::PipelineContext> c,
                             const std::string&) -> kit::Result<std::unique_ptr<outputs::Output>> {
                        return std::unique_ptr<outputs::Output>(new TestOutput(i, std::move(c), &sink_));
                      });
    ackers_.Register("quill",
                     [this](std::shared_ptr<ctx::PipelineContext> c,
                            std::shared_ptr<config::C>) -> kit::Result<std::unique_ptr<acker::Acker>> {
                       return std::unique_ptr<acker::Acker>(new default_acker::DefaultAcker(
                           std::move(c), [this](const acker::FileStates& states) -> kit::Error {
                             // Into the store first: a test that saw a commit may read it there.
                             kit::Error err = ckpt_->Commit(states);
                             std::lock_guard<std::mutex> lock(sink_.mu);
                             sink_.commits.push_back(states);
                             return err;
                           }));
                     });

    StatesOptions so;
    so.Clock = clock_.get();
    so.Logger = log_.logger;
    states_ = std::make_unique<States>(so);

    rule_.ConfigID = "cfg";
    rule_.TopicID = "T";
    rule_.AccountID = "acc";
    rule_.HandledNoLineTerminatorEOFMaxTime = std::chrono::seconds(5);
    auto rc = std::make_shared<model::RuleContext>();
    rc->RuleID = "cfg";
    rc->TopicID = "T";
    rc->StatusMetrics = status_;
    rule_.RuleContext = rc;

    env_.Config.QuotaMemSize = kQuotaMemSize;
    env_.GroupSetup = std::make_shared<message::GroupSetup>(message::GroupConfig{}, *clock_, "10.0.0.1");
    env_.Clock = clock_.get();
    env_.Env = &osenv::Default();
    env_.States = states_.get();
    env_.Quota = quota_->Borrowers();
    env_.AllowRead = [](int64_t) { return true; };
    env_.GlobalProcessors = [](message::Event* e) { return processors::RunResult{e, {}}; };
    env_.UUIDDigest = "digest";
    env_.Hostname = "host";
    env_.JoinedLabel = "";
    env_.Logger = log_.logger;
    env_.HarvesterEnded = [this] { ++ended_; };
  }

  void TearDown() override {
    // A test that failed before it stopped its harvesters ends with its
    // failure instead of waiting for them.
    for (auto& h : harvesters_) h->Stop();
    for (auto& t : tasks_) t.Join();
    {
      std::lock_guard<std::mutex> lock(sink_.mu);
      EXPECT_THAT(quota_fatal_, ::testing::IsEmpty());
    }
    if (tp_) tp_->Stop();
    StopQuota();
  }

  // Replaces the quota allocator by one with `stock` bytes; call before
  // anything borrows (before the pipeline, the input or a harvester starts).
  void UseQuotaStock(int64_t stock) {
    StopQuota();
    StartQuota(stock);
    env_.Quota = quota_->Borrowers();
  }

  // The producer of the rule's running pipeline.
  std::shared_ptr<producer::Producer> Producer() const { return tp_ ? tp_->Producer() : nullptr; }

  // The input the topic pipeline hands its configurations to.
  virtual std::shared_ptr<inputs::Input> LogInput() { return std::make_shared<NopInput>(); }

  // Builds and starts the topic pipeline of the rule; `prepare` completes
  // its configuration before the pipeline starts.
  void StartPipeline(int64_t buffer_size = 32, const std::function<void(model::PipelineConfig&)>& prepare = {}) {
    config_ = std::make_shared<model::PipelineConfig>(rule_);
    if (prepare) prepare(*config_);
    pipeline::Options o;
    o.EventLoop.FlushNum = 1;
    // A request without a group (a harvester's last) goes out by age.
    o.EventLoop.FlushTimeout = std::chrono::milliseconds(10);
    o.EventLoop.BufferSize = buffer_size;
    o.Output.WorkerNum = 1;
    o.Output.BatchNum = 1;
    o.ResolveEndpoint = [](const std::string&, const std::string&, const std::string&) -> kit::Result<std::string> {
      return std::string("endpoint");
    };
    o.Outputs = &outputs_;
    o.Ackers = &ackers_;
    o.Inputs = &inputs_;
    o.Registry = &pipelines_;
    o.Root = log_.logger;
    auto tp = pipeline::NewTopicPipeline("acc", "region", "T", *config_, nullptr, std::move(o));
    ASSERT_THAT(tp, testsupport::IsOk());
    tp_ = *tp;
    tp_->Start({config_});
  }

  // A new harvester of `path` from `offset`, with the state the start
  // decisions would give it, running on a task of its own.
  Harvester* Start(const std::string& path, int64_t offset = 0) {
    file::State st = NewFileState(path);
    Head head(1024, osenv::Default());
    EXPECT_THAT(states_->HandleNewFileState(&st, head), testsupport::IsOk());
    st.Offset = offset;
    states_->UpdateFunc(st);
    return Start(st);
  }
  // A new harvester of the file of `st`, running on a task of its own.
  Harvester* Start(const file::State& st) {
    auto h = NewHarvester(env_, config_, Producer(), model::PathInfo{}, st);
    EXPECT_THAT(h, testsupport::IsOk());
    harvesters_.push_back(std::move(*h));
    Harvester* raw = harvesters_.back().get();
    results_.emplace_back();
    kit::Error* result = &results_.back();
    tasks_.push_back(kit::Go("harvester", [raw, result] { *result = raw->Run(); }));
    return raw;
  }

  // One group per run of lines up to the end of the file.
  void FlushOnlyAtEndOfFile() {
    env_.Config.Log.FlushNum = 0;
    env_.Config.Log.FlushSize = 0;
    env_.Config.Log.FlushTimeout = kit::Duration(0);
    env_.Config.Log.FlushOnEOF = true;
  }

  // Harvesters started from here on follow change notices of their files.
  void UseNotices() {
    FileNoticesOptions no;
    no.Env = &osenv::Default();
    kit::Result<std::shared_ptr<FileNotices>> notices = NewFileNotices(std::move(no));
    ASSERT_THAT(notices, testsupport::IsOk());
    env_.Notices = *notices;
  }

  // Writes one line to `path` and starts its harvester (notices on, the
  // rule flushing at the end of the file); once that line is sent, leaves
  // it idle through its two back-off waits, so that it waits for a notice
  // (and its long check).
  Harvester* StartIdleNoticed(const std::string& path) {
    WriteFile(path, Lines(0, 1));
    Harvester* h = Start(path);
    EXPECT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
    for (int ms : {500, 1000}) Tick(*h, std::chrono::milliseconds(ms));
    EXPECT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    return h;
  }

  // Starts the pipeline with notices followed, a flush timeout of 1 s and
  // a slack of 300 ms for the harvesters' due times.
  void StartSlackedNoticedPipeline() {
    env_.Config.Log.FlushTimeout = std::chrono::seconds(1);
    env_.DueSlack = std::chrono::milliseconds(300);
    UseNotices();
    StartPipeline();
  }

  // Starts a harvester of `path` holding one line, has its first group sent
  // when due and its back-off waits pass (notices wake it from then on),
  // then appends a second line and waits until it is read and the
  // harvester waits again. `h` is the harvester.
  void StartNoticedAndAppendALine(const std::string& path, Harvester*& h) {
    WriteFile(path, Lines(0, 1));
    h = Start(path);
    WaitUntil([&] { return h->ReachEOF(); });
    for (int ms : {500, 1000}) Tick(*h, std::chrono::milliseconds(ms));
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
    sink_.TakeGroups();
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    WriteFile(path, Lines(1, 2), true);
    ASSERT_TRUE(
        WaitUntil([&] { return h->FileMetrics()->ReadOffset.load() == static_cast<int64_t>(Lines(0, 2).size()); }));
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  }

  // Moves the clock by `d`, stopping at each of the harvester's wake-ups on
  // the way and waiting there until it has read: it reads at the time it was
  // due, never at some later point of the move (a read racing a longer move
  // would see either time). The harvester must be at the end of the file
  // (its only timer then is its wait there) and stay running.
  void Tick(const Harvester& h, kit::Duration d) {
    const kit::TimePoint end = clock_->Now() + d;
    for (;;) {
      ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
      const std::optional<kit::TimePoint> next = clock_->NextDue();
      ASSERT_TRUE(next.has_value());
      if (*next > end) {
        clock_->Advance(end - clock_->Now());
        return;
      }
      clock_->Advance(*next - clock_->Now());
      AwaitRead(h);
      if (*next == end) return;
    }
  }

  // Waits until the harvester has read at the current time (the line
  // reader stamps every read).
  void AwaitRead(const Harvester& h) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
    WaitUntil([&] { return h.FileMetrics()->LastReadTimestamp.load() == now; });
  }

  void StopAndJoin(Harvester* h) {
    h->Stop();
    for (auto& t : tasks_) t.Join();
  }

  // Every quota byte borrowed has come back (through the return queue,
  // which the allocator drains on its own task).
  void ExpectQuotaBalanced() {
    const int64_t stock = quota_->init_stock();
    EXPECT_TRUE(WaitUntil([stock] {
      return metric::TesseraCurrQuota.Load() == stock && metric::TesseraBorrowedQuota.Load() == 0;
    })) << "curr "
        << metric::TesseraCurrQuota.Load() << " borrowed " << metric::TesseraBorrowedQuota.Load();
  }

  std::string ContextFlow(const Harvester& h, int64_t seq) {
    return "digest-" + *tessera::Md5Encode(h.StateKey()) + "-" + std::to_string(seq);
  }

  std::map<std::string, file::State> Checkpoints() {
    EXPECT_THAT(ckpt_->Flush(), testsupport::IsOk());
    std::map<std::string, file::State> out;
    EXPECT_THAT(ckpt_->Load([&](file::State s) { out[s.Id] = s; }), testsupport::IsOk());
    return out;
  }

  void StartQuota(int64_t stock) {
    quota_ = std::make_unique<resource::QuotaAllocator>(resource::QuotaAllocator::Options{
        stock, kQuotaMemSize, 100, std::chrono::seconds(1), &kit::SystemClock(), [this](std::string_view m) {
          std::lock_guard<std::mutex> lock(sink_.mu);
          quota_fatal_.push_back(std::string(m));
        }});
    kit::CancelableContext cc = kit::WithCancel(kit::Background());
    quota_ctx_ = cc.ctx;
    quota_cancel_ = std::move(cc.cancel);
    quota_->Start(quota_ctx_);
    sink_.return_ch = quota_->ReturnCh();
  }
  void StopQuota() {
    quota_cancel_();
    quota_->Join();
  }

  testing::TempDir dir_{"loginput"};
  std::unique_ptr<kit::FakeClock> clock_ = testing::NewFakeClock();
  testing::CapturedLog log_;
  std::unique_ptr<resource::QuotaAllocator> quota_;
  kit::Context quota_ctx_;
  kit::CancelFunc quota_cancel_;
  std::unique_ptr<checkpointer::Checkpointer> ckpt_;
  Sink sink_;
  inputs::Registry inputs_;
  outputs::Registry outputs_;
  acker::Registry ackers_;
  pipeline::TopicPipelines pipelines_;
  std::shared_ptr<pipeline::TopicPipeline> tp_;
  std::unique_ptr<States> states_;
  std::shared_ptr<metric::AccountStatus> status_ = std::make_shared<metric::AccountStatus>("acc", *clock_);
  model::Config rule_;
  std::shared_ptr<model::PipelineConfig> config_;
  HarvesterEnv env_;
  std::vector<std::unique_ptr<Harvester>> harvesters_;
  std::list<kit::Error> results_;
  std::vector<kit::Task> tasks_;
  std::atomic<int> ended_{0};
  std::vector<std::string> quota_fatal_;
};

}  // namespace loginput::testing
