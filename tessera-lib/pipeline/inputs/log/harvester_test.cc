#include "pipeline/inputs/log/harvester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/osenv/error.h"
#include "checkpointer/checkpointer.h"
#include "common/tessera/tessera.h"
#include "kit/tasks.h"
#include "monitor/metric/account_status.h"
#include "basis/metric/metric_list.h"
#include "pipeline/acker/default_acker/default_acker.h"
#include "pipeline/inputs/log/harvester_test_fixture.h"
#include "pipeline/inputs/log/log_test_util.h"
#include "pipeline/processors/registry.h"
#include "resource/quota.h"
#include "testsupport/matchers.h"

namespace loginput {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::HarvesterTest;
using ::testing::HasSubstr;
using testing::kQuotaMemSize;
using testing::kQuotaStock;
using testing::Lines;
using testing::NewFileState;
using testing::NopInput;
using testing::ReadFaultEnv;
using testing::SentGroup;
using testing::Sink;
using testing::TestOutput;
using testing::WaitUntil;
using testing::WriteFile;

// A file tailed into a real topic pipeline: groups by count, then by age;
// offsets and package sequences reach the state table and, through the
// acknowledger, the checkpoint store.
TEST_F(HarvesterTest, TailsAFileIntoThePipelineAndTheCheckpointStore) {
  env_.Config.Log.FlushNum = 4;
  StartPipeline();
  const std::string path = dir_ / "app.log";
  const std::string first = Lines(0, 10);
  WriteFile(path, first);
  Harvester* h = Start(path);

  // Two full groups go out at once; two lines wait for the group's age.
  WaitUntil([&] { return sink_.Groups() == 2 && h->ReachEOF(); });
  Tick(*h, std::chrono::milliseconds(500));  // 0.5 s after the first record: not yet
  EXPECT_EQ(sink_.Groups(), 2u);
  // 1 s: the group is as old as flush_timeout, and the back-off's second
  // wait ends then.
  Tick(*h, std::chrono::milliseconds(500));
  WaitUntil([&] { return sink_.Groups() == 3; });

  // More lines are read from where the harvester stands.
  WriteFile(path, Lines(10, 12), true);
  Tick(*h, std::chrono::milliseconds(1500));
  Tick(*h, std::chrono::milliseconds(500));
  Tick(*h, std::chrono::milliseconds(500));
  WaitUntil([&] { return sink_.Groups() == 4; });
  StopAndJoin(h);

  std::vector<SentGroup> groups = sink_.TakeGroups();
  ASSERT_EQ(groups.size(), 4u);
  std::vector<std::string> contents;
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].ContextFlow, ContextFlow(*h, static_cast<int64_t>(i)));
    contents.insert(contents.end(), groups[i].Contents.begin(), groups[i].Contents.end());
  }
  EXPECT_EQ(groups[0].Num, 4);
  EXPECT_EQ(groups[2].Num, 2);
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(contents, want);

  const int64_t size = static_cast<int64_t>(first.size() + Lines(10, 12).size());
  const int64_t after_two = static_cast<int64_t>(Lines(0, 8).size());
  // The last request carries the finished state after the fourth group.
  WaitUntil([&] {
    auto committed = sink_.Committed();
    return !committed.empty() && committed.back() == std::make_pair(size, int64_t{4});
  });
  std::vector<std::pair<int64_t, int64_t>> committed = sink_.Committed();
  ASSERT_GE(committed.size(), 2u);
  EXPECT_EQ(committed[0], std::make_pair(static_cast<int64_t>(Lines(0, 4).size()), int64_t{0}));
  EXPECT_EQ(committed[1], std::make_pair(after_two, int64_t{1}));

  std::map<std::string, file::State> stored = Checkpoints();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->second.Offset, size);
  EXPECT_EQ(stored.begin()->second.PackageSeq, 4);
  EXPECT_EQ(states_->FindPrevious(h->State().Id).Offset, size);
  EXPECT_TRUE(h->State().Finished);
  EXPECT_EQ(h->State().PackageSeq, 4);
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  EXPECT_EQ(ended_.load(), 1);
  EXPECT_EQ(status_->FileMetrics().GetFileMetrics(h->StateKey())->SendOffset.load(), size);
  ExpectQuotaBalanced();
}

// A file's path is one text its records hold together: the harvester's
// state, the path shown, the file metrics, the state table's entry and the
// open file; it outlives the harvester for the records that stay.
TEST_F(HarvesterTest, TheFilesRecordsShareOnePathThatOutlivesTheHarvester) {
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "app.log";
  WriteFile(path, Lines(0, 3));
  Harvester* h = Start(path);
  const std::string id = h->Packed().Id();
  const auto size = static_cast<int64_t>(Lines(0, 3).size());
  // Stored in the table after the group went.
  WaitUntil([&] { return sink_.Groups() == 1 && h->ReachEOF() && states_->FindPrevious(id).Offset == size; });
  const kit::SharedText& held = h->Packed().SharedSource();
  EXPECT_EQ(held, path);
  std::shared_ptr<metric::FileMetrics> m = status_->FileMetrics().GetFileMetrics(h->StateKey());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->RealFilePath.SharesWith(held));
  EXPECT_TRUE(m->FilePath.SharesWith(held));
  // The harvester's state and path shown, the metrics' two, the table's,
  // the open file's.
  EXPECT_EQ(held.Holders(), 6u);
  StopAndJoin(h);
  harvesters_.clear();
  // The metrics' two, the table's, and the closed file's, which the
  // metrics' size function holds.
  EXPECT_EQ(m->RealFilePath.Holders(), 4u);
  EXPECT_EQ(m->RealFilePath, path);
  EXPECT_EQ(m->FilePath, path);
  EXPECT_EQ(states_->FindPrevious(id).Source, path);
  EXPECT_EQ(states_->FindPrevious(id).Offset, size);
}

// Without a processor chain the lines stay lent from the read buffer into
// their records: every line still arrives whole and in order while the
// harvester reads on past the records in flight, and the account counts
// every byte read.
TEST_F(HarvesterTest, LinesLentFromTheReadBufferArriveWhole) {
  env_.GlobalProcessors = nullptr;
  env_.Config.Log.FlushNum = 50;
  StartPipeline();
  const std::string path = dir_ / "app.log";
  // Several times the most the reader reads at once, in lines of varied
  // length.
  std::string data;
  std::vector<std::string> want;
  for (int i = 0; data.size() < 300 * 1024; ++i) {
    want.push_back("line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 7 % 300), 'a' + i % 26));
    data += want.back() + "\n";
  }
  WriteFile(path, data);
  Harvester* h = Start(path);
  WaitUntil([&] { return h->ReachEOF(); });
  Tick(*h, std::chrono::seconds(2));  // the last group goes out by age
  WaitUntil([&] { return sink_.Records() == want.size(); });
  StopAndJoin(h);

  std::vector<std::string> contents;
  int64_t lent = 0;
  for (const SentGroup& g : sink_.TakeGroups()) {
    contents.insert(contents.end(), g.Contents.begin(), g.Contents.end());
    lent += g.Lent;
  }
  EXPECT_EQ(contents, want);
  EXPECT_EQ(lent, static_cast<int64_t>(want.size()));
  EXPECT_EQ(status_->ReadRawBytes.load(), static_cast<int64_t>(data.size()));
  ExpectQuotaBalanced();
}

// Records may use more quota than the harvester borrowed (a record larger
// than what is left); that part is booked before the group reaches the
// output, so the output's return never lifts the stock above its start.
TEST_F(HarvesterTest, QuotaBeyondTheBorrowedIsBookedBeforeTheOutputReturnsIt) {
  env_.Config.QuotaMemSize = 16;  // every record overshoots
  env_.Config.Log.FlushNum = 1;
  StartPipeline();
  const std::string path = dir_ / "q.log";
  WriteFile(path, Lines(0, 300, 99));
  Harvester* h = Start(path);
  WaitUntil([&] { return sink_.Groups() == 300; });
  StopAndJoin(h);
  ExpectQuotaBalanced();
}

// A group handed on while the file has more to read leaves what is left of
// the loan to the next groups, instead of a return and a new borrow per
// group; at the end of the file it all comes back. Groups of one line each,
// all of them within one loan.
TEST_F(HarvesterTest, WhatIsLeftOfALoanServesTheNextGroups) {
  env_.Config.Log.FlushNum = 1;
  // Borrows are counted by a relay that books each loan with the allocator
  // before it takes the harvester's request (the order the allocator's own
  // queue keeps: a loan is booked before it can come back). The harvester
  // sees the queues alone, so that every borrow passes the relay.
  auto relay = kit::MakeChan<int64_t>(0);
  std::atomic<int> borrows{0};
  kit::Task counter = kit::Go("test/borrow_relay", [&, to = env_.Quota.BorrowCh(), back = env_.Quota.ReturnCh()] {
    for (;;) {
      to.Send(kQuotaMemSize);
      std::optional<int64_t> amount = relay.Recv();
      if (!amount) break;
      EXPECT_EQ(*amount, kQuotaMemSize);
      borrows.fetch_add(1);
    }
    back.Send(kQuotaMemSize);  // the loan booked for a request that never came
  });
  env_.Quota = resource::Quota(relay, env_.Quota.ReturnCh());
  StartPipeline();
  const std::string path = dir_ / "loan.log";
  WriteFile(path, Lines(0, 200, 99));
  Harvester* h = Start(path);
  EXPECT_TRUE(WaitUntil([&] { return sink_.Groups() == 200 && h->ReachEOF(); }));
  EXPECT_EQ(borrows.load(), 1);
  StopAndJoin(h);
  relay.Close();
  counter.Join();
  ExpectQuotaBalanced();
}

// The quota counts what records in flight hold, not their encoded size
// (about a third of that for short lines): while the output holds a group,
// its memory stays borrowed, so the configured stock bounds the memory of
// the lines read ahead of sending; the output's return balances it.
TEST_F(HarvesterTest, RecordsInFlightHoldTheQuotaOfTheirMemory) {
  env_.Config.Log.FlushNum = 50;
  sink_.gated = true;
  StartPipeline(/*buffer_size=*/1);
  const std::string path = dir_ / "held.log";
  WriteFile(path, Lines(0, 50, 99));
  Harvester* h = Start(path);
  WaitUntil([&] { return sink_.publishing.load() == 1 && h->ReachEOF(); });
  // Each record holds at least its text and its wrapper.
  const int64_t at_least = 50 * static_cast<int64_t>(100 + sizeof(message::PbLogWrapper));
  EXPECT_TRUE(WaitUntil([&] { return metric::TesseraBorrowedQuota.Load() >= at_least; }))
      << metric::TesseraBorrowedQuota.Load() << " borrowed, " << at_least << " held at least";
  // The group, and whatever the pipeline sends at the stop.
  for (int i = 0; i < 10; ++i) sink_.release.Send(kit::Unit{});
  WaitUntil([&] { return sink_.Groups() == 1; });
  StopAndJoin(h);
  ExpectQuotaBalanced();
}

// A harvester whose hand-off waits (the event loop holds producers back)
// keeps no loan for a file it has read to the end: while it waits, only
// its groups' records are borrowed. (Kept through the wait, the loans of
// many such harvesters would drain the stock for the files still to read.)
TEST_F(HarvesterTest, AHarvesterWaitingToHandOnItsLastGroupHoldsNoLoan) {
  env_.Config.Log.FlushNum = 1;
  sink_.gated = true;
  StartPipeline(/*buffer_size=*/1);
  const std::string path = dir_ / "waits.log";
  const std::string text = Lines(0, 3);
  WriteFile(path, text);
  Harvester* h = Start(path);
  // The first group is in the output, the second fills the event loop's
  // buffer, the third waits in the producer.
  const kit::Chan<message::ProducerRequest>& handoff = tp_->PipelineContext()->ProducerReqCh;
  ASSERT_TRUE(WaitUntil([&] {
    return sink_.publishing.load() == 1 && kit::detail::ChanAccess::ParkedSenders(handoff) == 1 &&
           h->FileMetrics()->ReadOffset.load() == static_cast<int64_t>(text.size());
  }));
  EXPECT_GT(metric::TesseraBorrowedQuota.Load(), 0);
  EXPECT_LT(metric::TesseraBorrowedQuota.Load(), kQuotaMemSize);
  for (int i = 0; i < 10; ++i) sink_.release.Send(kit::Unit{});
  ASSERT_TRUE(WaitUntil([&] { return sink_.Records() == 3; }));
  StopAndJoin(h);
  ExpectQuotaBalanced();
}

// Harvesters idle at the end of their files hold no quota: with a stock
// that allows two loans at a time and more files than that, every line of
// every file arrives while each finished file waits for its group's age,
// and once all are idle the whole stock is back. (An idle harvester that
// kept its loan, or borrowed again after a wait, would hold it for good and
// leave files not read yet waiting for the stock.)
TEST_F(HarvesterTest, IdleHarvestersLeaveTheQuotaToFilesWithUnreadBytes) {
  constexpr int kFiles = 8;
  UseQuotaStock(3 * kQuotaMemSize - 1);
  StartPipeline();
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string tag = "f" + std::to_string(i);
    WriteFile(dir_ / (tag + ".log"), tag + "-a\n" + tag + "-b\n");
    want.insert(want.end(), {tag + "-a", tag + "-b"});
  }
  std::vector<Harvester*> hs;
  for (int i = 0; i < kFiles; ++i) hs.push_back(Start(dir_ / ("f" + std::to_string(i) + ".log")));
  const auto sent = [&] {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(sink_.mu);
    for (const auto& g : sink_.groups) out.insert(out.end(), g.Contents.begin(), g.Contents.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Each harvester waits on the clock (at the end of its file, or for the
  // stock) while the clock moves on, until every line is sent; a harvester
  // left without quota would wait for good.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sent().size() < want.size() && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(clock_->AwaitPending(kFiles, std::chrono::seconds(30)));
    clock_->Advance(std::chrono::milliseconds(500));
  }
  std::sort(want.begin(), want.end());
  ASSERT_EQ(sent(), want);
  // Idle, the harvesters hold nothing: the whole stock is back.
  ExpectQuotaBalanced();
  for (Harvester* h : hs) h->Stop();
  for (auto& t : tasks_) t.Join();
  ExpectQuotaBalanced();
}

// Harvesters waiting for a loan wait in the input's quota line, not on the
// allocator's queue: one task borrows for all of them (one sender parked
// there, however many wait) and hands each loan on in turn. A wait that
// times out joins the line again; a stop ends a wait in the line, and the
// borrowing task gives up once nobody waits. The stock here is one loan,
// held by the records of the first file while the output holds them.
TEST_F(HarvesterTest, HarvestersWaitingForQuotaWaitInOneLine) {
  constexpr size_t kWaiting = 4;
  UseQuotaStock(kQuotaMemSize);
  FlushOnlyAtEndOfFile();
  sink_.gated = true;
  StartPipeline();
  const kit::Chan<int64_t>& borrow = env_.Quota.BorrowCh();
  const auto parked = [&] { return kit::detail::ChanAccess::ParkedSenders(borrow); };
  const auto start_file = [&](const std::string& tag) {
    WriteFile(dir_ / (tag + ".log"), tag + "-a\n" + tag + "-b\n");
    return Start(dir_ / (tag + ".log"));
  };
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while waiting" : "served in turn");
    const std::string round = stop ? "s" : "w";
    const int published = sink_.publishing.load();
    start_file(round + "0");
    ASSERT_TRUE(WaitUntil([&] { return sink_.publishing.load() == published + 1; }));
    std::vector<Harvester*> waiting;
    for (size_t i = 1; i <= kWaiting; ++i) waiting.push_back(start_file(round + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return env_.QuotaWaits->Queued() == kWaiting && parked() == 1; }))
        << env_.QuotaWaits->Queued() << " queued, " << parked() << " parked on the allocator's queue";
    if (!stop) {
      // Timed out: each hands on nothing (no group pending) and waits again.
      const int64_t timeouts = metric::BorrowQuotaTimeout56.Load();
      ASSERT_TRUE(clock_->AwaitPending(kWaiting, std::chrono::seconds(30)));
      clock_->Advance(env_.Config.BorrowQuotaTimeout);
      ASSERT_TRUE(WaitUntil([&] {
        return metric::BorrowQuotaTimeout56.Load() == timeouts + static_cast<int64_t>(kWaiting) &&
               env_.QuotaWaits->Queued() == kWaiting && parked() == 1;
      }));
      for (size_t i = 0; i <= kWaiting; ++i) sink_.release.Send(kit::Unit{});
      ASSERT_TRUE(WaitUntil([&] { return sink_.Records() == 2 * (kWaiting + 1); }));
      for (const SentGroup& g : sink_.TakeGroups()) {
        ASSERT_EQ(g.Contents.size(), 2u);
        EXPECT_EQ(g.Contents[0].substr(0, g.Contents[0].size() - 2) + "-b", g.Contents[1]);
      }
    } else {
      for (Harvester* h : waiting) h->Stop();
      // Nobody waits: the borrowing task leaves the allocator's queue.
      ASSERT_TRUE(WaitUntil([&] { return parked() == 0; }));
      sink_.release.Send(kit::Unit{});
      ASSERT_TRUE(WaitUntil([&] { return sink_.Records() == 2; }));
    }
    // Idle, every harvester holds nothing and the line is empty.
    ExpectQuotaBalanced();
    EXPECT_EQ(parked(), 0u);
  }
  // The final states go out too.
  for (int i = 0; i < 20; ++i) sink_.release.Send(kit::Unit{});
  for (auto& h : harvesters_) h->Stop();
  for (auto& t : tasks_) t.Join();
  for (const kit::Error& err : results_) EXPECT_THAT(err, testsupport::IsOk());
  EXPECT_EQ(sink_.Records(), 2u);
  ExpectQuotaBalanced();
}

// The harvesters of one configuration log through loggers made from the
// input's where they are used, each with the fields of its own file: its
// start, a fault and its end name the configuration, its own state key,
// path and UUID, and the task it started on, never another file's.
TEST_F(HarvesterTest, EachHarvesterLogsWithTheFieldsOfItsOwnFile) {
  FlushOnlyAtEndOfFile();
  StartPipeline();
  std::vector<Harvester*> hs;
  for (const char* name : {"a.log", "b.log"}) {
    WriteFile(dir_ / name, Lines(0, 2));
    hs.push_back(Start(dir_ / name));
  }
  ASSERT_TRUE(WaitUntil([&] { return sink_.Records() == 4; }));
  for (Harvester* h : hs) h->Stop();
  for (auto& t : tasks_) t.Join();
  const auto lines_of = [&](std::string_view message, const Harvester& h) {
    std::vector<std::string> out;
    for (const std::string& l : log_.sink->Lines()) {
      if (l.find(message) != std::string::npos && l.find(h.Source()) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  for (size_t i = 0; i < hs.size(); ++i) {
    const Harvester& h = *hs[i];
    const Harvester& other = *hs[1 - i];
    for (std::string_view message : {"harvester started", "harvester stopped"}) {
      SCOPED_TRACE(std::string(message) + " " + h.Source());
      const std::vector<std::string> lines = lines_of(message, h);
      ASSERT_EQ(lines.size(), 1u);
      const std::string& l = lines[0];
      EXPECT_THAT(l, ::testing::HasSubstr(h.StateKey()));
      EXPECT_THAT(l, ::testing::HasSubstr(h.UUID().substr(0, 10)));
      EXPECT_THAT(l, ::testing::HasSubstr(config_->ID()));
      EXPECT_THAT(l, ::testing::HasSubstr("task_id"));
      EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr(other.StateKey())));
      EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr(other.Source())));
    }
  }
}

// The harvesters of one rule build their chains with the share of the
// rule's build, so a value that a factory makes once per build (a data key)
// serves every opened file.
TEST_F(HarvesterTest, HarvestersOfOneRuleBuildTheirChainsWithItsShare) {
  struct Seen {
    std::mutex mu;
    std::vector<const model::ChainShare*> shares;
  };
  Seen seen;
  processors::Registry registry;
  registry.Register("t_harvester_share",
                    [&seen](const config::C&, const processors::Context& ctx) -> kit::Result<processors::ProcessorPtr> {
                      std::lock_guard lock(seen.mu);
                      seen.shares.push_back(ctx.share);
                      return kit::Error::New("t_harvester_share builds no processor");
                    });
  env_.Processors.registry = &registry;
  auto tree = config::NewConfigFrom("t_harvester_share: {}");
  ASSERT_THAT(tree, testsupport::IsOk());
  rule_.HandledConsoleProcessorsConfig = {*tree};
  rule_.HandledProcessorsShare = std::make_shared<model::ChainShare>();
  StartPipeline();
  for (const char* name : {"a.log", "b.log"}) {
    const std::string path = dir_ / name;
    WriteFile(path, Lines(0, 1));
    auto h = NewHarvester(env_, config_, Producer(), model::PathInfo{}, NewFileState(path));
    EXPECT_THAT(h, testsupport::ErrorText(HasSubstr("t_harvester_share builds no processor")));
  }
  std::lock_guard lock(seen.mu);
  EXPECT_THAT(seen.shares, ElementsAre(rule_.HandledProcessorsShare.get(), rule_.HandledProcessorsShare.get()));
}

// After a restart the state table is loaded from the checkpoint store
// (states older than clean_inactive stay out), and the file is known by its
// head: its new harvester goes on where the acknowledged position was.
TEST_F(HarvesterTest, ANewHarvesterResumesFromTheCheckpointStore) {
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "resume.log";
  WriteFile(path, Lines(0, 3));
  Harvester* first = Start(path);
  WaitUntil([&] { return sink_.Groups() == 1; });
  StopAndJoin(first);
  const int64_t size = static_cast<int64_t>(Lines(0, 3).size());
  WaitUntil([&] {
    auto committed = sink_.Committed();
    return !committed.empty() && committed.back() == std::make_pair(size, int64_t{1});
  });
  file::State outdated = first->State();
  outdated.Id = "outdated";
  outdated.Timestamp = typeconv::Time::FromSys(clock_->WallNow() - std::chrono::hours(721));
  ASSERT_THAT(ckpt_->CommitDB({{"outdated", outdated}}), testsupport::IsOk());
  ASSERT_THAT(ckpt_->Flush(), testsupport::IsOk());
  sink_.TakeGroups();

  StatesOptions so;
  so.Clock = clock_.get();
  so.Logger = log_.logger;
  States restarted(so);
  ASSERT_THAT(restarted.LoadStates([&](const std::function<void(file::State)>& fn) { return ckpt_->Load(fn); }),
              testsupport::IsOk());
  EXPECT_EQ(restarted.Count(), 1u);
  WriteFile(path, Lines(3, 5), true);
  file::State st = NewFileState(path);
  Head head(1024, osenv::Default());
  kit::Result<FileDecision> d = restarted.HandleNewFileState(&st, head);
  ASSERT_THAT(d, testsupport::IsOk());
  EXPECT_FALSE(d->IsNew);
  file::State stored = restarted.FindPrevious(st.Id);
  EXPECT_TRUE(stored.Finished);
  st.Offset = stored.Offset;
  st.PackageSeq = stored.PackageSeq;
  env_.States = &restarted;
  Harvester* second = Start(st);
  WaitUntil([&] { return sink_.Groups() == 1; });
  StopAndJoin(second);
  std::vector<SentGroup> groups = sink_.TakeGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_THAT(groups[0].Contents, ElementsAre("line 3", "line 4"));
  EXPECT_EQ(groups[0].ContextFlow, ContextFlow(*second, 1));
  ExpectQuotaBalanced();
}

TEST_F(HarvesterTest, FlushTriggers) {
  struct Case {
    const char* name;
    int64_t flush_num, flush_size;
    bool flush_on_eof;
    std::vector<int64_t> want_at_once;  // groups out before the clock moves
  };
  const Case cases[] = {
      {"count", 3, 1 << 20, false, {3, 3}},
      {"size", 1000, 1, false, {1, 1, 1, 1, 1, 1, 1}},
      {"age", 1000, 1 << 20, false, {}},
      {"end of file", 1000, 1 << 20, true, {7}},
  };
  StartPipeline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Config.Log.FlushNum = c.flush_num;
    env_.Config.Log.FlushSize = c.flush_size;
    env_.Config.Log.FlushOnEOF = c.flush_on_eof;
    const std::string path = dir_ / c.name;
    WriteFile(path, Lines(0, 7));
    Harvester* h = Start(path);
    WaitUntil([&] { return h->ReachEOF(); });
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    WaitUntil([&] { return sink_.Groups() == c.want_at_once.size(); });
    std::vector<int64_t> nums;
    for (const SentGroup& g : sink_.TakeGroups()) nums.push_back(g.Num);
    EXPECT_EQ(nums, c.want_at_once);
    // The rest goes out by age, when it is due: the back-off's second wait
    // ends then (with nothing pending it takes its full second).
    int64_t total = 0;
    for (int64_t n : nums) total += n;
    Tick(*h, std::chrono::milliseconds(500));
    Tick(*h, total < 7 ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1000));
    WaitUntil([&] {
      for (const SentGroup& g : sink_.TakeGroups()) total += g.Num;
      return total == 7;
    });
    StopAndJoin(h);
  }
  ExpectQuotaBalanced();
}

// An idle file is read again after 0.5, 1, 1.5, 2, 2.5 s and then every
// 3 s; a line with data brings the wait back to 0.5 s. (Its lines go out at
// the end of the file: a group waiting for its age ends a wait when due.)
TEST_F(HarvesterTest, EndOfFileBackOffOnTheInjectedClock) {
  env_.Config.Log.FlushOnEOF = true;
  StartPipeline();
  const std::string path = dir_ / "idle.log";
  WriteFile(path, Lines(0, 1));
  Harvester* h = Start(path);
  WaitUntil([&] { return h->ReachEOF(); });
  auto expect_wait = [&](kit::Duration d) {
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    clock_->Advance(d - std::chrono::milliseconds(1));
    EXPECT_EQ(clock_->PendingTimers(), 1u) << "woke before " << kit::FormatDuration(d);
    clock_->Advance(std::chrono::milliseconds(1));
    AwaitRead(*h);
  };
  for (int ms : {500, 1000, 1500, 2000, 2500, 3000, 3000}) expect_wait(std::chrono::milliseconds(ms));
  WriteFile(path, Lines(1, 2), true);
  expect_wait(std::chrono::seconds(3));  // reads the line, then at once the end of file
  expect_wait(std::chrono::milliseconds(500));
  expect_wait(std::chrono::seconds(1));
  StopAndJoin(h);
  EXPECT_THAT(results_.front(), testsupport::IsOk());
}

// With change notices, a file idle for two back-off waits is read again
// when it is written, whatever the clock; once it goes by another name
// (rotated away) its notices would miss its writes, and the back-off reads
// it again.
TEST_F(HarvesterTest, IdleFileIsReadWhenNoticedWritten) {
  UseNotices();
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "noticed.log";
  Harvester* h = StartIdleNoticed(path);
  // Waiting for a notice now: the write alone wakes it.
  WriteFile(path, Lines(1, 3), true);
  ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 2; }));
  WriteFile(path, Lines(3, 4), true);
  ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 3; }));

  // The rename is told: the harvester reads (at a time of its own, so that
  // the read is seen) and finds its file gone from its name.
  clock_->Advance(std::chrono::milliseconds(1));
  std::filesystem::rename(path, path + ".1");
  AwaitRead(*h);
  WriteFile(path + ".1", Lines(4, 5), true);
  Tick(*h, std::chrono::milliseconds(500));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 4; }));
  StopAndJoin(h);
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  std::vector<std::string> got;
  for (const SentGroup& g : sink_.TakeGroups()) got.insert(got.end(), g.Contents.begin(), g.Contents.end());
  EXPECT_EQ(got, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  ExpectQuotaBalanced();
}

// A harvester waiting for a notice keeps no task: a write's notice, its
// timer (the long check), or both at once continue it on a task of its
// own, once, whichever comes first; the other is for the next wait or
// nothing. Either way every line is read once, and it waits again for the
// next write.
TEST_F(HarvesterTest, AWaitEndsOnceByANoticeOrItsTimerInEitherOrder) {
  UseNotices();
  FlushOnlyAtEndOfFile();
  StartPipeline();
  enum Order { kNoticeThenTimer, kTimerThenNotice, kTogether };
  for (Order order : {kNoticeThenTimer, kTimerThenNotice, kTogether}) {
    SCOPED_TRACE(order);
    const std::string path = dir_ / ("order" + std::to_string(order) + ".log");
    Harvester* h = StartIdleNoticed(path);
    switch (order) {
      case kNoticeThenTimer:
        WriteFile(path, Lines(1, 2), true);
        ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 2; }));
        ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
        clock_->Advance(kNoticedIdleCheck);
        AwaitRead(*h);
        break;
      case kTimerThenNotice:
        clock_->Advance(kNoticedIdleCheck);
        AwaitRead(*h);
        ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
        WriteFile(path, Lines(1, 2), true);
        ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 2; }));
        break;
      case kTogether:
        WriteFile(path, Lines(1, 2), true);
        clock_->Advance(kNoticedIdleCheck);
        ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 2; }));
        break;
    }
    // Waiting again: the next write alone wakes it.
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    WriteFile(path, Lines(2, 3), true);
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 3; }));
    StopAndJoin(h);
    EXPECT_THAT(results_.back(), testsupport::IsOk());
    std::vector<std::string> got;
    for (const SentGroup& g : sink_.TakeGroups()) got.insert(got.end(), g.Contents.begin(), g.Contents.end());
    EXPECT_EQ(got, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  }
  ExpectQuotaBalanced();
}

// An idle harvester lets its record builder and its line reader go and
// makes new ones for the next write: the records after the wait are read
// on from where the last read ended and built as before it, with the
// rule's additional keys and the text still lent from the read buffer.
TEST_F(HarvesterTest, RecordsAfterAnIdleWaitAreBuiltAsBefore) {
  UseNotices();
  env_.GlobalProcessors = nullptr;
  env_.Hostname = "host-1";
  env_.JoinedLabel = "blue green";
  FlushOnlyAtEndOfFile();
  StartPipeline(32, [](model::PipelineConfig& c) {
    c.UserDefineRule.EnableHostname = true;
    c.UserDefineRule.HostnameKey = "host";
    c.UserDefineRule.EnableHostGroupLabel = true;
    c.UserDefineRule.HostGroupLabelKey = "labels";
  });
  const std::string path = dir_ / "rebuilt.log";
  // Waiting for a notice, with nothing kept for records to come.
  Harvester* h = StartIdleNoticed(path);
  WriteFile(path, Lines(1, 3), true);
  ASSERT_TRUE(WaitUntil([&] { return sink_.Records() == 3; }));
  StopAndJoin(h);
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  std::vector<std::string> contents;
  std::vector<std::vector<std::string>> fields;
  int64_t lent = 0;
  for (const SentGroup& g : sink_.TakeGroups()) {
    contents.insert(contents.end(), g.Contents.begin(), g.Contents.end());
    fields.insert(fields.end(), g.Fields.begin(), g.Fields.end());
    lent += g.Lent;
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  const std::vector<std::string> want = {"host=host-1", "labels=blue green"};
  EXPECT_THAT(fields, ::testing::Each(::testing::ContainerEq(want)));
  EXPECT_EQ(lent, 3);
  ExpectQuotaBalanced();
}

// A file read at start, its read-ahead bounded by what it held, then idle
// with its read buffer and reader given back: a backlog appended after the
// wait, many times what the reader reads at once, arrives byte for byte and
// in order, its lines still lent.
TEST_F(HarvesterTest, AFileThatGaveBackItsBufferReadsABacklogAppendedAfterItsWait) {
  UseNotices();
  env_.GlobalProcessors = nullptr;
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "small.log";
  const std::string first = Lines(0, 100, 100);
  WriteFile(path, first);
  Harvester* h = Start(path);
  ASSERT_TRUE(WaitUntil([&] { return sink_.Records() == 100; }));
  for (int ms : {500, 1000}) Tick(*h, std::chrono::milliseconds(ms));
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  const std::string more = Lines(100, 3000, 100);
  WriteFile(path, more, true);
  ASSERT_TRUE(WaitUntil([&] { return sink_.Records() == 3000; }));
  StopAndJoin(h);
  EXPECT_THAT(results_.front(), testsupport::IsOk());

  std::string got;
  int64_t lent = 0;
  for (const SentGroup& g : sink_.TakeGroups()) {
    for (const std::string& c : g.Contents) got += c + "\n";
    lent += g.Lent;
  }
  EXPECT_TRUE(got == first + more) << "the lines differ from the file's";
  EXPECT_EQ(lent, 3000);
  EXPECT_EQ(status_->ReadRawBytes.load(), static_cast<int64_t>(first.size() + more.size()));
  ExpectQuotaBalanced();
}

// A group waiting for its age goes out when it is due, not at the next
// read the back-off would make after that: without notices the back-off's
// wait is cut short at the due time; with notices (a file written again
// after it went idle) the harvester waits for the due time alone, one wake
// for the write and one for the flush.
TEST_F(HarvesterTest, PendingGroupIsSentWhenDue) {
  env_.Config.Log.FlushTimeout = std::chrono::seconds(1);
  StartPipeline();
  for (const bool noticed : {false, true}) {
    SCOPED_TRACE(noticed ? "noticed" : "back-off");
    if (noticed) UseNotices();
    const std::string path = dir_ / (noticed ? "noticed.log" : "polled.log");
    WriteFile(path, Lines(0, 1));
    Harvester* h = Start(path);
    WaitUntil([&] { return h->ReachEOF(); });
    if (noticed) {
      // Idle through two waits (its group sent when due), then written
      // again: the group of the new lines waits for its age alone.
      for (int ms : {500, 500}) Tick(*h, std::chrono::milliseconds(ms));
      ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
      sink_.TakeGroups();
      ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
      WriteFile(path, Lines(1, 3), true);
      WaitUntil([&] { return h->FileMetrics()->ReadOffset.load() == static_cast<int64_t>(Lines(0, 3).size()); });
    } else {
      Tick(*h, std::chrono::milliseconds(500));  // half its age: the back-off's first read
    }
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    clock_->Advance(noticed ? std::chrono::milliseconds(999) : std::chrono::milliseconds(499));
    EXPECT_EQ(clock_->PendingTimers(), 1u) << "woke before the group was due";
    EXPECT_EQ(sink_.Groups(), 0u);
    clock_->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
    StopAndJoin(h);
    const std::vector<std::string> want =
        noticed ? std::vector<std::string>{"line 1", "line 2"} : std::vector<std::string>{"line 0"};
    EXPECT_EQ(sink_.TakeGroups()[0].Contents, want);
  }
  ExpectQuotaBalanced();
}

// A file written again and again keeps its read buffer and its record
// block across the waits between the writes: the lines of successive wakes
// lie one after the other in one piece of read memory, and their records
// in neighbouring slots of one block. (Made anew at every wait, they would
// cost each line of a slowly written file an allocation of both.)
TEST_F(HarvesterTest, AFileWrittenBetweenWaitsKeepsItsReadMemoryAndRecordBlock) {
  env_.GlobalProcessors = nullptr;  // lines stay lent
  FlushOnlyAtEndOfFile();
  StartPipeline();
  for (const bool noticed : {false, true}) {
    SCOPED_TRACE(noticed ? "noticed" : "back-off");
    if (noticed) UseNotices();
    const std::string path = dir_ / (noticed ? "noticed.log" : "polled.log");
    Harvester* h = nullptr;
    if (noticed) {
      h = StartIdleNoticed(path);
    } else {
      WriteFile(path, Lines(0, 1));
      h = Start(path);
      ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
    }
    for (int i = 1; i <= 3; ++i) {
      WriteFile(path, Lines(i, i + 1), true);
      // Without notices the back-off's first wait ends before the next read.
      if (!noticed) Tick(*h, std::chrono::milliseconds(500));
      ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == static_cast<size_t>(i + 1); }));
    }
    StopAndJoin(h);
    std::vector<SentGroup> groups = sink_.TakeGroups();
    ASSERT_EQ(groups.size(), 4u);
    for (size_t i = 2; i < groups.size(); ++i) {
      SCOPED_TRACE(groups[i].Contents.at(0));
      const SentGroup& before = groups[i - 1];
      const SentGroup& after = groups[i];
      ASSERT_EQ(before.Lent, 1);
      ASSERT_EQ(after.Lent, 1);
      EXPECT_EQ(after.TextAt.at(0), before.TextAt.at(0) + before.Contents.at(0).size() + 1);
      EXPECT_EQ(after.RecordAt.at(0), before.RecordAt.at(0) + sizeof(message::PbLogWrapper));
    }
  }
  ExpectQuotaBalanced();
}

// With a slack, the wait for a pending group ends on the next step of the
// slack's grid on the clock (the waits of files due within one step end
// together), never before the group is due.
TEST_F(HarvesterTest, PendingGroupWaitEndsOnTheSlacksGrid) {
  env_.Config.Log.FlushTimeout = std::chrono::seconds(1);
  env_.DueSlack = std::chrono::milliseconds(300);
  StartPipeline();
  const std::string path = dir_ / "slack.log";
  WriteFile(path, Lines(0, 1));
  Harvester* h = Start(path);
  WaitUntil([&] { return h->ReachEOF(); });
  Tick(*h, std::chrono::milliseconds(500));  // the back-off's first read
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  const kit::Duration step = env_.DueSlack;
  const kit::TimePoint due = clock_->Now() + std::chrono::milliseconds(500);
  const kit::TimePoint end(kit::Duration((due.time_since_epoch() + step - kit::Duration(1)) / step * step));
  ASSERT_GT(end, due) << "the due time lies on the grid: the test shows nothing";
  clock_->Advance(end - clock_->Now() - kit::Duration(1));
  EXPECT_EQ(clock_->PendingTimers(), 1u) << "woke before the step of the grid";
  EXPECT_EQ(sink_.Groups(), 0u);
  clock_->Advance(kit::Duration(1));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
  StopAndJoin(h);
  EXPECT_EQ(sink_.TakeGroups()[0].Contents, std::vector<std::string>{"line 0"});
  ExpectQuotaBalanced();
}

// With notices followed, a read that reaches the end of the file with a
// group due within the slack hands it on at once: its wait would end on the
// slack's grid anyway, and would cost a wake of its own right beside the
// next line's notice. A group due later still waits for its age.
TEST_F(HarvesterTest, NoticedReadHandsOnAGroupDueWithinTheSlack) {
  using std::chrono::milliseconds;
  StartSlackedNoticedPipeline();
  struct Case {
    const char* name;
    milliseconds second_line_after;  // the first line's read
    bool at_once;
  };
  for (const Case& c : {Case{"within", milliseconds(800), true}, Case{"after", milliseconds(600), false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (std::string(c.name) + ".log");
    Harvester* h = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartNoticedAndAppendALine(path, h));
    clock_->Advance(c.second_line_after);
    EXPECT_EQ(clock_->PendingTimers(), 1u) << "woke before the group was due";
    WriteFile(path, Lines(2, 3), true);
    ASSERT_TRUE(
        WaitUntil([&] { return h->FileMetrics()->ReadOffset.load() == static_cast<int64_t>(Lines(0, 3).size()); }));
    if (c.at_once) {
      ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; })) << "the group waited for its due time";
    } else {
      ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
      EXPECT_EQ(sink_.Groups(), 0u) << "sent before its due time was within the slack";
      Tick(*h, milliseconds(700));
      ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
    }
    StopAndJoin(h);
    EXPECT_EQ(sink_.TakeGroups()[0].Contents, (std::vector<std::string>{"line 1", "line 2"}));
  }
  ExpectQuotaBalanced();
}

// With notices followed and a slack, a pending group's wait ends the
// notices' gathering after the slack's step: a line written as the group
// falls due is noticed first, and its read hands it on with the group
// (due within the slack), one wake for both, instead of the clock's wake
// sending the group alone right before the notice's wake for the line.
TEST_F(HarvesterTest, ANoticedGroupWaitsAGatheringPastTheSlacksStep) {
  using std::chrono::milliseconds;
  StartSlackedNoticedPipeline();
  const std::string path = dir_ / "gathered.log";
  Harvester* h = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartNoticedAndAppendALine(path, h));
  const std::optional<kit::TimePoint> next = clock_->NextDue();
  ASSERT_TRUE(next.has_value());
  const kit::Duration step = env_.DueSlack;
  const kit::TimePoint due = clock_->Now() + std::chrono::seconds(1);
  const kit::TimePoint grid(kit::Duration((due.time_since_epoch() + step - kit::Duration(1)) / step * step));
  EXPECT_EQ(*next, grid + env_.Notices->Gather());
  clock_->Advance(grid - clock_->Now());
  EXPECT_EQ(clock_->PendingTimers(), 1u) << "woke at the slack's step";
  EXPECT_EQ(sink_.Groups(), 0u);
  WriteFile(path, Lines(2, 3), true);
  ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; })) << "the line's notice did not hand the group on";
  StopAndJoin(h);
  EXPECT_EQ(sink_.TakeGroups()[0].Contents, (std::vector<std::string>{"line 1", "line 2"}));
  ExpectQuotaBalanced();
}

// Lines noticed while a group waits for its age wake the harvester one by
// one; each wake sets the wait again for the same due time, which leaves
// the clock's queue as it is (a file written once a second would otherwise
// add a queue entry a line), and the group still goes at that time with
// every line.
TEST_F(HarvesterTest, LinesNoticedWhileAGroupWaitsKeepItsDueTimeAndQueueEntry) {
  using std::chrono::milliseconds;
  StartSlackedNoticedPipeline();
  const std::string path = dir_ / "steady.log";
  Harvester* h = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartNoticedAndAppendALine(path, h));
  const std::optional<kit::TimePoint> due = clock_->NextDue();
  ASSERT_TRUE(due.has_value());
  const size_t queued = clock_->QueuedEntries();
  for (int i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    clock_->Advance(milliseconds(100));
    WriteFile(path, Lines(i, i + 1), true);
    ASSERT_TRUE(
        WaitUntil([&] { return h->FileMetrics()->ReadOffset.load() == static_cast<int64_t>(Lines(0, i + 1).size()); }));
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    // Counted first: looking for the next due time drops dead entries at
    // the front.
    EXPECT_EQ(clock_->QueuedEntries(), queued) << "setting the wait again grew the clock's queue";
    EXPECT_EQ(clock_->NextDue(), due) << "the group's due time moved";
    EXPECT_EQ(sink_.Groups(), 0u);
  }
  clock_->Advance(*due - clock_->Now());
  ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 1; }));
  StopAndJoin(h);
  EXPECT_EQ(sink_.TakeGroups()[0].Contents, (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4"}));
  ExpectQuotaBalanced();
}

// A file waiting for notices answers its size from what it found last
// until a notice comes (the heartbeat asks for every file); every write is
// still seen in the size, before the harvester has read it and after.
TEST_F(HarvesterTest, NoticedIdleFileSizeFollowsWrites) {
  UseNotices();
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "sized.log";
  Harvester* h = StartIdleNoticed(path);
  auto size = [&] {
    kit::Result<int64_t> s = h->CurrentSize();
    return s.ok() ? *s : -1;
  };
  const auto on_disk = [&] { return static_cast<int64_t>(std::filesystem::file_size(path)); };
  EXPECT_EQ(size(), on_disk());
  EXPECT_EQ(size(), on_disk());
  for (int i = 1; i < 4; ++i) {
    WriteFile(path, Lines(i, i + 1), true);
    ASSERT_TRUE(WaitUntil([&] { return size() == on_disk(); })) << "write " << i;
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == static_cast<size_t>(i + 1); }));
    EXPECT_EQ(size(), on_disk());
  }
  StopAndJoin(h);
  EXPECT_EQ(size(), on_disk());
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  ExpectQuotaBalanced();
}

// Bytes read are asked of the disk limiter a chunk at a time, never more
// than a chunk together, a longer line alone, and what is left at the end
// of the file: every byte exactly once.
TEST_F(HarvesterTest, ReadBytesAreAskedOfTheDiskLimiterInChunks) {
  std::mutex mu;
  std::vector<int64_t> asks;
  env_.AllowRead = [&](int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    asks.push_back(n);
    return true;
  };
  StartPipeline();
  const std::string path = dir_ / "metered.log";
  const std::string short_lines = Lines(0, 20000);
  const std::string long_line = std::string(100 * 1024, 'x') + "\n";
  WriteFile(path, short_lines + long_line + Lines(0, 10));
  const int64_t size = static_cast<int64_t>(short_lines.size() + long_line.size() + Lines(0, 10).size());
  Harvester* h = Start(path);
  auto asked = [&] {
    std::lock_guard<std::mutex> lock(mu);
    int64_t sum = 0;
    for (int64_t n : asks) sum += n;
    return sum;
  };
  WaitUntil([&] { return asked() == size; });
  StopAndJoin(h);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(std::count(asks.begin(), asks.end(), static_cast<int64_t>(long_line.size())), 1);
  for (int64_t n : asks) {
    if (n != static_cast<int64_t>(long_line.size())) {
      EXPECT_LE(n, 64 * 1024);
    }
  }
  EXPECT_LE(asks.size(), static_cast<size_t>(size / (32 * 1024)));
}

// The close settings are tested after every end-of-file answer: a file
// read to its end and then idle for CloseInactive ends its harvester at the
// first test past it.
TEST_F(HarvesterTest, CloseInactiveEndsTheHarvesterOfAnIdleFile) {
  StartPipeline(32, [](model::PipelineConfig& c) {
    c.HandledCloserConfig = std::make_shared<model::CloserConfig>();
    c.HandledCloserConfig->CloseInactive = std::chrono::seconds(2);
  });
  const std::string path = dir_ / "inactive.log";
  WriteFile(path, Lines(0, 3000));
  Harvester* h = Start(path);
  WaitUntil([&] { return h->ReachEOF(); });
  Tick(*h, std::chrono::milliseconds(500));
  Tick(*h, std::chrono::seconds(1));  // inactive 1.5 s: still reading
  EXPECT_EQ(ended_.load(), 0);
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  clock_->Advance(std::chrono::milliseconds(1500));  // 3 s
  WaitUntil([&] { return ended_.load() == 1; });
  for (auto& t : tasks_) t.Join();
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  EXPECT_EQ(h->State().Offset, static_cast<int64_t>(Lines(0, 3000).size()));
}

TEST_F(HarvesterTest, TruncationEndsTheHarvester) {
  StartPipeline();
  const std::string path = dir_ / "t.log";
  WriteFile(path, Lines(0, 3));
  Harvester* h = Start(path);
  WaitUntil([&] { return h->ReachEOF(); });
  WriteFile(path, "x\n");
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  clock_->Advance(std::chrono::milliseconds(500));
  for (auto& t : tasks_) t.Join();
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  EXPECT_TRUE(h->FileMetrics()->Truncated.load());
  // The state starts the file over, so that a refill past the old offset
  // before the next decision is not taken for an append.
  EXPECT_EQ(h->State().Offset, 0);
  EXPECT_TRUE(h->State().IsTruncate);
  EXPECT_TRUE(h->State().Finished);
  EXPECT_EQ(log_.Count("file is truncated, offset is: 21, size is: 2"), 1);
  ExpectQuotaBalanced();
}

// Copy-truncate followed by a quick refill: while the harvester waits at
// the end of the file, the file is emptied and written again past the
// offset. Its size never shows the truncation; its head does, and the
// harvester ends as truncated instead of reading the new content from the
// old offset (which would lose everything before it).
TEST_F(HarvesterTest, FileWrittenAgainPastTheOffsetDuringTheWaitEndsAsTruncated) {
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "t.log";
  const std::string first = Lines(0, 3);
  WriteFile(path, first);
  Harvester* h = Start(path);
  ASSERT_TRUE(WaitUntil([&] { return h->ReachEOF() && sink_.Groups() >= 1; }));
  WriteFile(path, "second generation\n" + Lines(3, 10));
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  clock_->Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(WaitUntil([&] { return ended_.load() == 1; }));
  StopAndJoin(h);
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  EXPECT_TRUE(h->FileMetrics()->Truncated.load());
  EXPECT_EQ(h->State().Offset, 0);
  EXPECT_TRUE(h->State().IsTruncate);
  std::vector<std::string> sent;
  for (const SentGroup& g : sink_.TakeGroups()) sent.insert(sent.end(), g.Contents.begin(), g.Contents.end());
  EXPECT_THAT(sent, ElementsAre("line 0", "line 1", "line 2"));
  EXPECT_EQ(log_.Count("file is truncated and written again, its head changed, offset is: 21, size is: 67"), 1);
  ExpectQuotaBalanced();
}

// Copy-truncate and a refill past the offset when every generation begins
// with the same header, longer than the head the checksum covers: neither
// the size nor the head shows the truncation. The bytes before the read
// position do: the next read finds them changed, the harvester hands on
// what it read and ends as truncated, its final state at offset 0 and
// marked so, and the next harvester reads the new generation whole.
TEST_F(HarvesterTest, RefillWithTheSameHeadIsReadAgainFromTheStart) {
  FlushOnlyAtEndOfFile();
  StartPipeline();
  std::string header;
  for (int i = 0; i < 18; ++i) header += fmt::format("# fixed header line {:02d} {}\n", i, std::string(96, '-'));
  ASSERT_GT(header.size(), 2048u);
  const std::string path = dir_ / "t.log";
  const std::string first = header + Lines(0, 3);
  WriteFile(path, first);
  Harvester* h = Start(path);
  ASSERT_TRUE(WaitUntil([&] { return h->ReachEOF() && sink_.Groups() >= 1; }));
  const std::string second = header + Lines(3, 40);
  ASSERT_GT(second.size(), first.size());
  WriteFile(path, second);
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  clock_->Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(WaitUntil([&] { return ended_.load() == 1; }));
  StopAndJoin(h);
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  EXPECT_TRUE(h->FileMetrics()->Truncated.load());
  EXPECT_EQ(h->State().Offset, 0);
  EXPECT_TRUE(h->State().IsTruncate);
  EXPECT_TRUE(h->State().Finished);
  EXPECT_EQ(
      log_.Count("file is truncated and written again, read it again from 0: the 1024 bytes before read position " +
                 std::to_string(first.size()) + " changed"),
      1);
  EXPECT_EQ(log_.Count("[Offset]find abnormal file state"), 0);
  // What the first generation held went out once, nothing of the second.
  const auto sent_lines = [&] {
    std::vector<std::string> sent;
    for (const SentGroup& g : sink_.TakeGroups()) {
      for (const std::string& c : g.Contents) {
        if (!c.starts_with("#")) sent.push_back(c);
      }
    }
    return sent;
  };
  EXPECT_THAT(sent_lines(), ElementsAre("line 0", "line 1", "line 2"));

  // The next harvester, from the state left behind, reads the second
  // generation from its start.
  file::State next = h->State();
  next.Finished = false;
  next.IsTruncate = false;
  Harvester* again = Start(next);
  EXPECT_TRUE(WaitUntil([&] { return again->ReachEOF() && sink_.Records() >= 18 + 37; }));
  StopAndJoin(again);
  std::vector<std::string> want;
  for (int i = 3; i < 40; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(sent_lines(), want);
  ExpectQuotaBalanced();
}

// A group over max_pb_log_group_size (9 MiB) goes out in pieces, each with
// its own context flow and package sequence; only the last piece moves the
// committed position to the group's end.
TEST_F(HarvesterTest, GroupOverNineMiBIsSplit) {
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "big.log";
  const std::string text = Lines(0, 5000, 1999);  // 10 MB in 2000-byte lines
  WriteFile(path, text);
  const int64_t split = metric::SplitLogGroupCnt.Load();
  Harvester* h = Start(path);
  WaitUntil([&] { return sink_.Groups() == 2; });
  StopAndJoin(h);
  EXPECT_EQ(metric::SplitLogGroupCnt.Load() - split, 1);
  std::vector<SentGroup> groups = sink_.TakeGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].ContextFlow, ContextFlow(*h, 0));
  EXPECT_EQ(groups[1].ContextFlow, ContextFlow(*h, 1));
  EXPECT_EQ(groups[0].Num + groups[1].Num, 5000);
  const int64_t size = static_cast<int64_t>(text.size());
  WaitUntil([&] { return sink_.Committed().size() == 3; });
  // The sequence skips one number after a split.
  EXPECT_THAT(sink_.Committed(), ElementsAre(std::make_pair(int64_t{0}, int64_t{0}), std::make_pair(size, int64_t{1}),
                                             std::make_pair(size, int64_t{3})));
  ExpectQuotaBalanced();
}

// A piece the pipeline refuses stops the rest, and no committed or stored
// position passes the group's start.
TEST_F(HarvesterTest, RefusedPieceOfASplitGroupCommitsNothingPastItsStart) {
  FlushOnlyAtEndOfFile();
  message::GroupConfig small;
  small.MaxGroupSize = 2000;
  env_.GroupSetup = std::make_shared<message::GroupSetup>(small, *clock_, "10.0.0.1");
  sink_.gated = true;
  StartPipeline(/*buffer_size=*/1);
  const std::string path = dir_ / "pieces.log";
  WriteFile(path, Lines(0, 100, 99));  // 10 kB: five or more pieces
  const int64_t failed = metric::ProduceLogGroupFail.Load();
  Harvester* h = Start(path);
  // The first piece is in the output, the next in the event loop's buffer,
  // the third waits in the producer.
  WaitUntil([&] { return sink_.publishing.load() == 1; });
  config_->CloseDone();
  for (auto& t : tasks_) t.Join();
  for (int i = 0; i < 10; ++i) sink_.release.Send(kit::Unit{});
  EXPECT_THAT(results_.front(), testsupport::ErrorText("config pipeline closed"));
  // The refused piece, and the final request unless the event loop took it
  // before it saw the configuration closed; the pieces after the refused
  // one were not tried (each would have been refused as well).
  const int64_t refused = metric::ProduceLogGroupFail.Load() - failed;
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 2);
  EXPECT_EQ(h->State().Offset, 0);
  WaitUntil([&] { return sink_.Groups() >= 1 && sink_.Committed().size() >= 1; });
  for (const auto& [offset, seq] : sink_.Committed()) EXPECT_EQ(offset, 0);
  ExpectQuotaBalanced();
}

// A group the pipeline refuses (it stopped) is lost, and the harvester's
// final state keeps the position of what the pipeline took.
TEST_F(HarvesterTest, RefusedGroupLeavesTheHandedOverPosition) {
  env_.Config.Log.FlushNum = 4;
  StartPipeline();
  const std::string path = dir_ / "r.log";
  WriteFile(path, Lines(0, 6));
  Harvester* h = Start(path);
  WaitUntil([&] { return sink_.Groups() == 1 && h->ReachEOF(); });
  tp_->Stop();
  tp_.reset();
  Tick(*h, std::chrono::milliseconds(500));
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  clock_->Advance(std::chrono::seconds(1));  // the partial group's age: produced, refused
  for (auto& t : tasks_) t.Join();
  EXPECT_THAT(results_.front(), testsupport::ErrorText(HasSubstr("closed")));
  EXPECT_EQ(h->State().Offset, static_cast<int64_t>(Lines(0, 4).size()));
  EXPECT_TRUE(h->State().Finished);
  ExpectQuotaBalanced();
}

// At a normal stop the pipeline closes its configurations and holds its
// producers back, then stops its harvesters: each hands its last state to a
// pipeline that no longer takes it. That is the normal end, not an error
// line per harvester.
TEST_F(HarvesterTest, LastStateRefusedByAStoppingPipelineIsNoError) {
  config_ = std::make_shared<model::PipelineConfig>(rule_);
  // The stopping pipeline's event loop takes no more requests.
  auto stopping = std::make_shared<producer::Producer>(ctx::NewPipelineContext("acc", "region", "T", nullptr));
  const std::string path = dir_ / "stop.log";
  const std::string text = Lines(0, 3);
  WriteFile(path, text);
  file::State st = NewFileState(path);
  Head head(1024, osenv::Default());
  ASSERT_THAT(states_->HandleNewFileState(&st, head), testsupport::IsOk());
  st.Offset = static_cast<int64_t>(text.size());  // read to its end before
  states_->UpdateFunc(st);
  auto h = NewHarvester(env_, config_, stopping, model::PathInfo{}, st);
  ASSERT_THAT(h, testsupport::IsOk());
  kit::Error result;
  kit::Task task = kit::Go("harvester", [&] { result = (*h)->Run(); });
  WaitUntil([&] { return (*h)->ReachEOF(); });
  config_->CloseDone();
  (*h)->Stop();
  task.Join();
  int errors = 0, debugs = 0;
  for (const std::string& line : log_.sink->Lines()) {
    if (line.find("produce nil fail: config pipeline closed") == std::string::npos) continue;
    const std::vector<std::string> cols = testsupport::LogColumns(line);
    ASSERT_GE(cols.size(), 2u) << line;
    errors += cols[1] == "ERROR";
    debugs += cols[1] == "DEBUG";
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(debugs, 1) << log_.sink->Contents();
  EXPECT_TRUE(log_.Has("harvester stopped, offset: " + std::to_string(text.size())));
}

// The system's files, counting the stats of the files opened for reading.
class HandleStatCountingEnv final : public osenv::EnvWrapper {
 public:
  HandleStatCountingEnv() : osenv::EnvWrapper(osenv::Default()) {}
  kit::Result<std::unique_ptr<osenv::ReadableFile>> NewReadableFile(const std::string& path) override {
    auto f = target().NewReadableFile(path);
    if (!f) return f.error();
    return std::unique_ptr<osenv::ReadableFile>(new File(this, std::move(*f)));
  }
  // Stats of open files, and their positioned reads.
  std::atomic<int> stats{0};
  std::atomic<int> reads{0};

 private:
  class File final : public osenv::ReadableFile {
   public:
    File(HandleStatCountingEnv* env, std::unique_ptr<osenv::ReadableFile> f) : env_(env), f_(std::move(f)) {}
    kit::Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
    kit::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
      env_->reads.fetch_add(1);
      return f_->ReadAt(offset, buf, n);
    }
    kit::Result<int64_t> Seek(int64_t offset, osenv::Whence whence) override { return f_->Seek(offset, whence); }
    kit::Result<osenv::FileInfo> Stat() override {
      env_->stats.fetch_add(1);
      return f_->Stat();
    }

   private:
    HandleStatCountingEnv* env_;
    std::unique_ptr<osenv::ReadableFile> f_;
  };
};

// A line of a file whose notices are followed costs one read of the file:
// the read that meets the end of the file tells where it ends until the
// next notice, so neither the answer after the line nor the quota test of
// the next wake asks the file system.
TEST_F(HarvesterTest, ANoticedLineCostsOneReadAndNoSizeAsked) {
  HandleStatCountingEnv env;
  env_.Env = &env;
  UseNotices();
  FlushOnlyAtEndOfFile();
  StartPipeline();
  const std::string path = dir_ / "counted.log";
  Harvester* h = StartIdleNoticed(path);
  const int stats = env.stats.load(), reads = env.reads.load();
  for (int i = 1; i < 4; ++i) {
    WriteFile(path, Lines(i, i + 1), true);
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == static_cast<size_t>(i + 1); })) << "write " << i;
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));  // waiting again
  }
  EXPECT_EQ(env.reads.load() - reads, 3);
  EXPECT_EQ(env.stats.load() - stats, 0);
  // The size answered is still the file's.
  EXPECT_EQ(h->CurrentSize().value_or(-1), static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(env.stats.load() - stats, 0);
  StopAndJoin(h);
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  std::vector<std::string> got;
  for (const SentGroup& g : sink_.TakeGroups()) got.insert(got.end(), g.Contents.begin(), g.Contents.end());
  EXPECT_EQ(got, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3"}));
  ExpectQuotaBalanced();
}

// A file written while its notices are followed parks its task in the wait
// for the next notice, and is woken there directly: by the notice, by its
// timer, in either order, and by each once; the time of a wait a notice
// ended wakes nothing. Counted by the file's positioned reads (a wake reads once):
// a wake doubled reads once more, a notice lost never brings its line.
TEST_F(HarvesterTest, AParkedWaitEndsOnceByANoticeOrItsTimerInEitherOrder) {
  using std::chrono::seconds;
  HandleStatCountingEnv env;
  env_.Env = &env;
  UseNotices();
  FlushOnlyAtEndOfFile();
  StartPipeline();
  enum Order { kNoticeThenTimer, kTimerThenNotice, kNoticeBeforeTheOldTime };
  struct Case {
    Order order;
    int reads;  // from the parked wait on, the last line's included
  };
  for (const Case& c : {Case{kNoticeThenTimer, 3}, Case{kTimerThenNotice, 3}, Case{kNoticeBeforeTheOldTime, 2}}) {
    SCOPED_TRACE(c.order);
    const std::string path = dir_ / ("parked" + std::to_string(c.order) + ".log");
    Harvester* h = StartIdleNoticed(path);
    // A line read while notices are followed: the next wait parks.
    WriteFile(path, Lines(1, 2), true);
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 2; }));
    ASSERT_TRUE(clock_->AwaitPending(1, seconds(30)));
    const int reads = env.reads.load();
    switch (c.order) {
      case kNoticeThenTimer:
        WriteFile(path, Lines(2, 3), true);
        ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 3; }));
        ASSERT_TRUE(clock_->AwaitPending(1, seconds(30)));
        clock_->Advance(kNoticedIdleCheck);
        AwaitRead(*h);
        break;
      case kTimerThenNotice:
        clock_->Advance(kNoticedIdleCheck);
        AwaitRead(*h);
        ASSERT_TRUE(clock_->AwaitPending(1, seconds(30)));
        WriteFile(path, Lines(2, 3), true);
        ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 3; }));
        break;
      case kNoticeBeforeTheOldTime:
        // Woken halfway through its wait, and waiting again from then on.
        clock_->Advance(kNoticedIdleCheck / 2);
        WriteFile(path, Lines(2, 3), true);
        ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 3; }));
        ASSERT_TRUE(clock_->AwaitPending(1, seconds(30)));
        clock_->Advance(kNoticedIdleCheck / 2);
        break;
    }
    // Waiting again: the next write alone wakes it.
    ASSERT_TRUE(clock_->AwaitPending(1, seconds(30)));
    WriteFile(path, Lines(3, 4), true);
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() == 4; }));
    StopAndJoin(h);
    EXPECT_THAT(results_.back(), testsupport::IsOk());
    EXPECT_EQ(env.reads.load() - reads, c.reads);
    std::vector<std::string> got;
    for (const SentGroup& g : sink_.TakeGroups()) got.insert(got.end(), g.Contents.begin(), g.Contents.end());
    EXPECT_EQ(got, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3"}));
  }
  ExpectQuotaBalanced();
}

// A harvester that ends asks for its file's size once, and that size is the
// metrics' file size, the one logged and the one answered after the close
// (a close of thousands of idle files at once asks each of them).
TEST_F(HarvesterTest, AnEndingHarvesterAsksForItsFilesSizeOnce) {
  HandleStatCountingEnv env;
  env_.Env = &env;
  StartPipeline();
  const std::string path = dir_ / "ends.log";
  const std::string text = Lines(0, 3);
  WriteFile(path, text);
  Harvester* h = Start(path);
  ASSERT_TRUE(WaitUntil([&] { return h->ReachEOF(); }));
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));  // waiting at the end of its file
  const int before = env.stats.load();
  StopAndJoin(h);
  EXPECT_EQ(env.stats.load() - before, 1);
  const int64_t size = static_cast<int64_t>(text.size());
  EXPECT_EQ(h->FileMetrics()->FileSize.load(), size);
  EXPECT_EQ(h->CurrentSize().value_or(-1), size);
  EXPECT_EQ(env.stats.load() - before, 1);
  EXPECT_TRUE(log_.Has("size: " + std::to_string(size)));
}

// A rule's read-delay bound skips to the end of a file that lags too far,
// with the alarm and a record saying so.
TEST_F(HarvesterTest, ReadDelaySkipRaisesItsAlarm) {
  env_.Config.Log.FlushNum = 1;
  rule_.HandledReadDelaySkipBytes = 100;
  StartPipeline();
  const std::string path = dir_ / "lag.log";
  const std::string text = Lines(0, 20, 49);  // 20 lines of 50 bytes
  WriteFile(path, text);
  Harvester* h = Start(path);
  WaitUntil([&] { return sink_.Groups() >= 1 && h->ReachEOF(); });
  StopAndJoin(h);
  std::vector<SentGroup> groups = sink_.TakeGroups();
  ASSERT_GE(groups.size(), 1u);
  ASSERT_EQ(groups[0].Contents.size(), 2u);
  EXPECT_EQ(groups[0].Contents[0], Lines(0, 1, 49).substr(0, 49));
  EXPECT_EQ(groups[0].Contents[1], "file " + path + " delay is too large, skip bytes to 1000, current offset: 50");
  EXPECT_EQ(h->State().Offset, 1000);
  metric::AlarmBuffer alarms = status_->Alarm().Snapshot();
  ASSERT_EQ(alarms.count("SKIP_READ_DELAY_BYTES_ALARM"), 1u);
  ExpectQuotaBalanced();
}

// The skip drops what the whole reader chain held, not only the line
// reader's buffer: an entry of the multi-line reader (also above the
// container stdout reader) or the rest of a cut line would come out after
// the skip and count its bytes past the end of the file, which then looked
// truncated. After the skip the offset is the file's size, exactly.
struct SkipCase {
  const char* name;
  bool multiline = false;
  bool container_stdout = false;
  int64_t log_max_bytes = 524288;
  std::string text;
  std::string first;  // the content of the first record
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

std::string Docker(std::string_view text) {
  return fmt::format(R"({{"log":"{}\n","stream":"stdout","time":"2024-01-02T03:04:05Z"}})", text) + "\n";
}

class ReadDelaySkipTest : public HarvesterTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(ReadDelaySkipTest, DropsWhatTheReaderChainHeld) {
  const SkipCase& c = GetParam();
  env_.Config.Log.FlushNum = 1;
  env_.Config.Log.Reader.Multiline.EOFMaxTime = std::chrono::seconds(1);
  env_.Config.Log.Reader.Multiline.EOFRetryTime = std::chrono::milliseconds(100);
  env_.Config.Log.Reader.ContainerStdout.Enable = c.container_stdout;
  env_.Config.LogMaxBytes = c.log_max_bytes;
  rule_.HandledReadDelaySkipBytes = 100;
  if (c.multiline) {
    rule_.LogType = model::kLogTypeMultiline;
    rule_.ExtractRule.BeginRegex = "begin.*";
  }
  StartPipeline();
  const std::string path = dir_ / "lag.log";
  WriteFile(path, c.text);
  const int64_t size = static_cast<int64_t>(c.text.size());
  Harvester* h = Start(path);
  // Moves the clock whenever something waits on it (an entry's wait at the
  // end of the file), until the harvester waits there itself.
  while (!h->ReachEOF()) {
    if (clock_->AwaitPending(1, std::chrono::milliseconds(20)) && !h->ReachEOF()) {
      clock_->Advance(std::chrono::milliseconds(100));
    }
  }
  StopAndJoin(h);
  EXPECT_EQ(h->State().Offset, size);
  EXPECT_FALSE(h->FileMetrics()->Truncated.load());
  // The output publishes on its own task.
  ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() >= 1; }));
  std::vector<std::string> sent;
  for (const SentGroup& g : sink_.TakeGroups()) sent.insert(sent.end(), g.Contents.begin(), g.Contents.end());
  ASSERT_EQ(sent.size(), 2u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0], c.first);
  EXPECT_THAT(sent[1], HasSubstr("delay is too large, skip bytes to " + std::to_string(size)));
  EXPECT_EQ(log_.Count("file is truncated"), 0);
  ExpectQuotaBalanced();
}

const std::string kFiller = Lines(0, 10, 19);  // 200 bytes

INSTANTIATE_TEST_SUITE_P(
    Chains, ReadDelaySkipTest,
    ::testing::Values(SkipCase{"MultiLineEntryOpen", true, false, 524288,
                               "begin 0\n cont 0\nbegin 1\n cont 1\n" + kFiller, "begin 0\n cont 0"},
                      SkipCase{"ContainerStdoutUnderMultiLineEntryOpen", true, true, 524288,
                               Docker("begin 0") + Docker(" cont 0") + Docker("begin 1") + Docker(" cont 1") + kFiller,
                               "begin 0\n cont 0"},
                      SkipCase{"RestOfACutLinePending", false, false, 64, std::string(150, 'a') + "\n" + kFiller,
                               std::string(64, 'a')}),
    [](const ::testing::TestParamInfo<SkipCase>& i) { return std::string(i.param.name); });

// The open-time validation: the file of the state, with the head it was
// known by; a state without checksum (checksums off) has no head to check.
TEST_F(HarvesterTest, OpeningValidatesTheFile) {
  struct Case {
    const char* name;
    std::function<void(file::State*)> edit;
    const char* want_error;  // null: opens and reads
  };
  const Case cases[] = {
      {"known head", [](file::State*) {}, nullptr},
      {"no checksum stored",
       [](file::State* s) {
         s->Len = 0;
         s->CheckSum.clear();
       },
       nullptr},
      {"other head", [](file::State* s) { s->CheckSum = "1"; }, "checksum of harvester state: 1 and opened file"},
      {"shorter than the head", [](file::State* s) { s->Len = 4096; }, "generate checksum of opened file fail"},
      {"other file", [](file::State* s) { s->FileInfo = *file::Stat(s->Source + ".other", osenv::Default()); },
       "are not the same"},
      {"gone", [](file::State* s) { s->ReadPath += ".gone"; }, "open file fail: read open file fail"},
  };
  auto closer = std::make_shared<model::CloserConfig>();
  closer->CloseEOF = true;
  rule_.HandledCloserConfig = closer;
  StartPipeline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    WriteFile(path, Lines(0, 2));
    WriteFile(path + ".other", Lines(0, 2));
    file::State st = NewFileState(path);
    Head head(1024, osenv::Default());
    ASSERT_THAT(states_->HandleNewFileState(&st, head), testsupport::IsOk());
    c.edit(&st);
    auto h = NewHarvester(env_, config_, Producer(), model::PathInfo{}, st);
    ASSERT_THAT(h, testsupport::IsOk());
    kit::Error err = (*h)->Run();
    if (c.want_error) {
      EXPECT_THAT(err, testsupport::ErrorText(::testing::AllOf(HasSubstr("new file fail: "), HasSubstr(c.want_error))));
    } else {
      EXPECT_THAT(err, testsupport::IsOk());
      EXPECT_EQ((*h)->State().Offset, static_cast<int64_t>(Lines(0, 2).size()));
    }
  }
}

// A read failure is retried after 100 ms; a file that is gone (known by the
// error's kind, not by its text) ends the harvester.
TEST_F(HarvesterTest, ReadFailuresRetryUntilTheFileIsGone) {
  ReadFaultEnv env;
  env_.Env = &env;
  StartPipeline();
  const std::string path = dir_ / "r.log";
  WriteFile(path, Lines(0, 1));
  env.QueueReadError(kit::Error::New("device says: no such file or directory"));
  const int64_t failed = metric::ReadLogFailed.Load(), gone = metric::ReadNoSuchFile.Load();
  Harvester* h = Start(path);
  WaitUntil([&] { return metric::ReadLogFailed.Load() - failed == 1; });
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));  // the pause after the failure
  EXPECT_EQ(status_->Alarm().Snapshot().count("READ_FAILED"), 1u);
  clock_->Advance(std::chrono::milliseconds(100));
  WaitUntil([&] { return h->ReachEOF(); });
  EXPECT_EQ(h->FileMetrics()->ReadOffset.load(), static_cast<int64_t>(Lines(0, 1).size()));

  env.QueueReadError(osenv::PathErrno("read", path, ENOENT));
  ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  clock_->Advance(std::chrono::milliseconds(500));
  for (auto& t : tasks_) t.Join();
  EXPECT_THAT(results_.front(), testsupport::IsOk());
  EXPECT_EQ(metric::ReadNoSuchFile.Load() - gone, 1);
  EXPECT_EQ(h->State().Offset, static_cast<int64_t>(Lines(0, 1).size()));
  ExpectQuotaBalanced();
}

}  // namespace
}  // namespace loginput
