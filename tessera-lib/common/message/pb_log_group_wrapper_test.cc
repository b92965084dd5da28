#include "common/message/pb_log_group_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "basis/logp/core.h"
#include "basis/logp/logger.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/host/host.h"

namespace message {
namespace {

using std::chrono::seconds;
using TimePoint = PbLogGroupWrapper::TimePoint;

// A separately made record of one content with a value of `value_len`
// bytes, in a wrapper whose Size is the record's encoded size.
std::shared_ptr<PbLogWrapper> Rec(int64_t time, size_t value_len, std::string key = "k") {
  auto log = std::make_shared<proto::Log>();
  log->Time = time;
  log->Contents.push_back(proto::LogContent{std::move(key), std::string(value_len, 'v')});
  const int64_t size = log->Size();
  return PbLogWrapper::New(std::move(log), size);
}

// A record of several contents, each with a value of `value_len` bytes.
std::shared_ptr<PbLogWrapper> MultiRec(int64_t time, int contents, size_t value_len) {
  auto log = std::make_shared<proto::Log>();
  log->Time = time;
  for (int i = 0; i < contents; ++i) {
    log->Contents.push_back(proto::LogContent{"c" + std::to_string(i), std::string(value_len, 'v')});
  }
  const int64_t size = log->Size();
  return PbLogWrapper::New(std::move(log), size);
}

std::vector<std::shared_ptr<proto::LogTag>> Tags() {
  return {std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-1"}),
          std::make_shared<proto::LogTag>(proto::LogTag{"env", "prod"})};
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_source_ = host::SourceIP;
    host::SourceIP = "10.1.2.3";
  }
  void TearDown() override {
    host::SourceIP = saved_source_;
    common::InitGlobalConfig();
  }

  std::shared_ptr<PbLogGroupWrapper> NewGroup() {
    auto g = NewLogGroupWrapper("/var/log/app.log", "ctx-7", tags_, "rule-1");
    g->HashKey = "shard-a";
    return g;
  }

  std::vector<std::shared_ptr<proto::LogTag>> tags_ = Tags();
  std::string saved_source_;
  logp::Logger log_;
};

TEST_F(GroupTest, NewGroupHasHostSourceSharedTagsAndEmptyPayloadSize) {
  common::GlobalConfig.Input.Log.FlushNum = 123;
  auto g = NewLogGroupWrapper("/var/log/app.log", "ctx-7", tags_, "rule-1");
  ASSERT_TRUE(g->PbLogGroup);
  const proto::LogGroup& pg = *g->PbLogGroup;
  EXPECT_EQ(pg.Source, "10.1.2.3");
  EXPECT_EQ(pg.FileName, "/var/log/app.log");
  EXPECT_EQ(pg.ContextFlow, "ctx-7");
  ASSERT_EQ(pg.LogTags.size(), 2u);
  EXPECT_EQ(pg.LogTags[0], tags_[0]);  // the same tag objects, not copies
  EXPECT_TRUE(pg.Logs.empty());
  EXPECT_GE(pg.Logs.capacity(), 123u);
  EXPECT_EQ(g->RuleID, "rule-1");
  EXPECT_EQ(g->PayloadLogSize, pg.Size());
  EXPECT_EQ(g->Num, 0);
  EXPECT_EQ(g->Size, 0);
  EXPECT_EQ(g->EarliestTimeOfLog, 0);
  EXPECT_EQ(g->LatestTimeOfLog, 0);
  EXPECT_EQ(g->FirstLogAppendTime, TimePoint{});
  EXPECT_TRUE(g->HashKey.empty());
}

TEST_F(GroupTest, AppendLogCountsSizesTimesAndFirstAppend) {
  auto g = NewGroup();
  const int64_t empty = g->PayloadLogSize;
  const TimePoint t0 = TimePoint{} + seconds(1000);

  g->AppendLog(nullptr, t0);
  EXPECT_EQ(g->Num, 0);
  EXPECT_EQ(g->FirstLogAppendTime, TimePoint{});

  auto a = Rec(5000, 10), b = Rec(3000, 20), c = Rec(9000, 30);
  g->AppendLog(a, t0);
  g->AppendLog(b, t0 + seconds(1));
  g->AppendLog(c, t0 + seconds(2));
  EXPECT_EQ(g->Num, 3);
  EXPECT_EQ(g->Size, a->Size + b->Size + c->Size);
  EXPECT_EQ(g->PayloadLogSize, empty + g->Size);
  EXPECT_EQ(g->EarliestTimeOfLog, 3000);
  EXPECT_EQ(g->LatestTimeOfLog, 9000);
  EXPECT_EQ(g->FirstLogAppendTime, t0);
  // Records go in by reference, in order.
  ASSERT_EQ(g->PbLogGroup->Logs.size(), 3u);
  EXPECT_EQ(g->PbLogGroup->Logs[0], a->SharedPbLog());
  EXPECT_EQ(g->PbLogGroup->Logs[2], c->SharedPbLog());
  // The payload size undercounts the encoding by each record's tag and
  // length prefix, never more.
  EXPECT_EQ(g->PbLogGroup->Size(), g->PayloadLogSize + 3 * 2);
}

TEST_F(GroupTest, InlineRecordOutlivesItsWrapperInTheGroup) {
  auto g = NewGroup();
  auto w = PbLogWrapper::NewInline(42, proto::LogContent{"msg", "hello"});
  w->Size = w->PbLog()->Size();
  g->AppendLog(w);
  std::weak_ptr<PbLogWrapper> weak = w;
  w.reset();
  EXPECT_FALSE(weak.expired());
  ASSERT_EQ(g->PbLogGroup->Logs.size(), 1u);
  EXPECT_EQ(g->PbLogGroup->Logs[0]->Contents[0].Value, "hello");
  g.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(GroupTest, AppendLogMoreThanSizeStopsAtCountAndSizeLimits) {
  // Count: the group already holding max records reports full, unchanged.
  {
    auto g = NewGroup();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(g->AppendLogMoreThanSize(Rec(1, 5), 3, 1 << 20));
    const int64_t size = g->PayloadLogSize;
    EXPECT_TRUE(g->AppendLogMoreThanSize(Rec(1, 5), 3, 1 << 20));
    EXPECT_EQ(g->Num, 3);
    EXPECT_EQ(g->PayloadLogSize, size);
    EXPECT_EQ(g->PbLogGroup->Logs.size(), 3u);
  }
  // Size: exactly equal fits; one byte over is full.
  {
    auto g = NewGroup();
    auto r = Rec(1, 100);
    const int64_t exact = g->PayloadLogSize + r->Size;
    EXPECT_TRUE(g->AppendLogMoreThanSize(r, 10, exact - 1));
    EXPECT_EQ(g->Num, 0);
    EXPECT_FALSE(g->AppendLogMoreThanSize(r, 10, exact));
    EXPECT_EQ(g->Num, 1);
    EXPECT_EQ(g->PayloadLogSize, exact);
  }
  // A null wrapper is neither appended nor full.
  auto g = NewGroup();
  EXPECT_FALSE(g->AppendLogMoreThanSize(nullptr, 0, 0));
  EXPECT_EQ(g->Num, 0);
}

TEST_F(GroupTest, AppendLogMoreThanSizeReadsGlobalLimits) {
  common::GlobalConfig.MaxLogNumForLogGroup = 2;
  auto g = NewGroup();
  EXPECT_FALSE(g->AppendLogMoreThanSize(Rec(1, 5)));
  EXPECT_FALSE(g->AppendLogMoreThanSize(Rec(1, 5)));
  EXPECT_TRUE(g->AppendLogMoreThanSize(Rec(1, 5)));
  common::GlobalConfig.MaxLogNumForLogGroup = 100;
  common::GlobalConfig.MaxPbLogGroupSize = g->PayloadLogSize;
  EXPECT_TRUE(g->AppendLogMoreThanSize(Rec(1, 5)));
}

TEST_F(GroupTest, ShouldFlushByCountSizeOrAge) {
  const TimePoint t0 = TimePoint{} + seconds(500);
  auto g = NewGroup();
  EXPECT_FALSE(g->ShouldFlush(1, 1, seconds(1), t0 + seconds(100)));  // nothing to hand on
  g->AppendLog(Rec(1, 100), t0);
  g->AppendLog(Rec(1, 100), t0);
  const int64_t size = g->Size;
  struct Case {
    int64_t num;
    int64_t size;
    kit::Duration timeout;
    TimePoint now;
    bool want;
  };
  const Case cases[] = {
      {2, 0, {}, t0, true},                                // count reached
      {3, 0, {}, t0, false},                               // count not yet
      {0, size, {}, t0, true},                             // size reached
      {0, size + 1, {}, t0, false},                        // size not yet
      {0, 0, seconds(1), t0 + seconds(1), true},           // age reached
      {0, 0, seconds(1), t0 + std::chrono::milliseconds(999), false},
      {3, size + 1, seconds(1), t0, false},                // none
      {0, 0, kit::Duration::zero(), t0 + seconds(99), false},  // every test off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(g->ShouldFlush(c.num, c.size, c.timeout, c.now), c.want)
        << c.num << " " << c.size << " " << c.timeout.count();
  }
}

TEST_F(GroupTest, SplitOfFittingGroupKeepsRecordsAndIdentity) {
  auto g = NewGroup();
  for (int i = 0; i < 5; ++i) g->AppendLog(Rec(100 + i, 10));
  host::SourceIP = "10.9.9.9";  // pieces take the source at split time
  auto pieces = g->Split(log_, GroupLimits{});
  ASSERT_EQ(pieces.size(), 1u);
  const auto& p = pieces[0];
  EXPECT_NE(p.get(), g.get());
  EXPECT_EQ(p->PbLogGroup->Logs, g->PbLogGroup->Logs);  // the same record objects
  EXPECT_EQ(p->PbLogGroup->FileName, "/var/log/app.log");
  EXPECT_EQ(p->PbLogGroup->ContextFlow, "ctx-7");
  EXPECT_EQ(p->PbLogGroup->LogTags, g->PbLogGroup->LogTags);
  EXPECT_EQ(p->PbLogGroup->Source, "10.9.9.9");
  EXPECT_EQ(p->RuleID, "rule-1");
  EXPECT_TRUE(p->HashKey.empty());  // the group's key is not carried over
  EXPECT_EQ(p->Num, 5);
  EXPECT_EQ(p->Size, g->Size);
  EXPECT_EQ(p->PayloadLogSize, g->PayloadLogSize);  // both sources are 8 bytes
  EXPECT_EQ(p->EarliestTimeOfLog, 100);
  EXPECT_EQ(p->LatestTimeOfLog, 104);
  // The split group is left as it was.
  EXPECT_EQ(g->Num, 5);
  EXPECT_EQ(g->PbLogGroup->Source, "10.1.2.3");
}

TEST_F(GroupTest, SplitByCountGivesTenThousandAndOne) {
  auto g = NewGroup();
  for (int i = 0; i < 10001; ++i) g->AppendLog(Rec(i + 1, 8));
  auto pieces = g->Split(log_);  // default limits: 10000 records, 9 MiB
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0]->Num, 10000);
  EXPECT_EQ(pieces[1]->Num, 1);
  EXPECT_EQ(pieces[0]->PbLogGroup->Logs.front(), g->PbLogGroup->Logs.front());
  EXPECT_EQ(pieces[1]->PbLogGroup->Logs.front(), g->PbLogGroup->Logs.back());
  EXPECT_EQ(pieces[1]->EarliestTimeOfLog, 10001);
}

TEST_F(GroupTest, SplitBySizeKeepsOrderAndEveryPieceWithinLimit) {
  auto g = NewGroup();
  for (int i = 0; i < 40; ++i) g->AppendLog(Rec(i + 1, 90 + i % 7));
  GroupLimits limits;
  limits.MaxGroupSize = g->PayloadLogSize / 4;
  auto pieces = g->Split(log_, limits);
  ASSERT_GE(pieces.size(), 4u);
  std::vector<std::shared_ptr<proto::Log>> joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p->PayloadLogSize, limits.MaxGroupSize);
    EXPECT_GT(p->Num, 0);
    joined.insert(joined.end(), p->PbLogGroup->Logs.begin(), p->PbLogGroup->Logs.end());
  }
  EXPECT_EQ(joined, g->PbLogGroup->Logs);
  // Each piece was cut only because the next record did not fit.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const int64_t next = pieces[i + 1]->PbLogGroup->Logs.front()->Size();
    EXPECT_GT(pieces[i]->PayloadLogSize + next, limits.MaxGroupSize);
  }
}

class GroupSplitPolicyTest : public GroupTest {
 protected:
  // Three records each of three contents of ~400 bytes: above a 1000-byte
  // record limit, cut into two pieces each (two contents, then one).
  std::shared_ptr<PbLogGroupWrapper> BigGroup() {
    auto g = NewGroup();
    for (int i = 0; i < 3; ++i) g->AppendLog(MultiRec(i + 1, 3, 400));
    return g;
  }
  GroupLimits Limits(std::string policy) {
    GroupLimits l;
    l.MaxLogSize = 1000;
    l.ReservePolicy = std::move(policy);
    return l;
  }
  int64_t split_before_ = metric::SplitLogCnt.Load();
  int64_t abandon_before_ = metric::AbandonLogCnt.Load();
};

TEST_F(GroupSplitPolicyTest, AbandonDropsEveryOversizedRecordAndCountsEach) {
  auto sink = std::make_shared<logp::MemorySink>();
  logp::Logger log = logp::NewLoggerOver(logp::NewOutputCore(sink, logp::RecordLevel::kDebug));
  auto pieces = BigGroup()->Split(log, Limits("abandon"));
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(metric::SplitLogCnt.Load() - split_before_, 3);
  EXPECT_EQ(metric::AbandonLogCnt.Load() - abandon_before_, 3);
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("abandon log for reserveLogPolicy is abandon"), std::string::npos);
}

TEST_F(GroupSplitPolicyTest, ReservePoliciesKeepFirstOrAllPieces) {
  struct Case {
    std::string policy;
    int64_t records;  // pieces of records in the resulting group
  };
  const Case cases[] = {{"reserveForward", 3}, {"reserveAll", 6}, {"ReserveAll", 6}, {"", 6}};
  for (const Case& c : cases) {
    auto g = BigGroup();
    auto pieces = g->Split(log_, Limits(c.policy));
    ASSERT_EQ(pieces.size(), 1u) << c.policy;
    EXPECT_EQ(pieces[0]->Num, c.records) << c.policy;
    for (const auto& r : pieces[0]->PbLogGroup->Logs) EXPECT_LE(r->Size(), 1000) << c.policy;
    // The pieces of the first record come first, with its time.
    EXPECT_EQ(pieces[0]->PbLogGroup->Logs[0]->Time, 1);
    EXPECT_EQ(pieces[0]->PbLogGroup->Logs.back()->Time, 3);
    EXPECT_EQ(pieces[0]->Size, pieces[0]->PayloadLogSize - NewGroup()->PayloadLogSize);
  }
  EXPECT_EQ(metric::SplitLogCnt.Load() - split_before_, 12);
  EXPECT_EQ(metric::AbandonLogCnt.Load() - abandon_before_, 0);
}

TEST_F(GroupSplitPolicyTest, PartTooLargeForAnEmptyGroupTravelsAlone) {
  // The group limit leaves no room for a record next to the group's own
  // fields: each record must still come out, in a group of its own.
  auto g = NewGroup();
  for (int i = 0; i < 3; ++i) g->AppendLog(Rec(i + 1, 100));
  GroupLimits limits;
  limits.MaxGroupSize = g->PayloadLogSize - g->Size;
  auto pieces = g->Split(log_, limits);
  ASSERT_EQ(pieces.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i]->Num, 1);
    EXPECT_EQ(pieces[i]->PbLogGroup->Logs[0], g->PbLogGroup->Logs[i]);
  }
  // The same when no group may hold any record at all.
  limits = GroupLimits{};
  limits.MaxLogNum = 0;
  EXPECT_EQ(g->Split(log_, limits).size(), 3u);
}

TEST_F(GroupTest, ContextFlowAndText) {
  auto g = NewGroup();
  g->AppendLog(Rec(7, 3));
  g->SetContextFlow("ctx-8");
  EXPECT_EQ(g->PbLogGroup->ContextFlow, "ctx-8");
  EXPECT_EQ(g->String(), "{PbLogGroup: " + g->PbLogGroup->String() + ", Num: 1, Size: " + std::to_string(g->Size) +
                             ", EarliestTimeOfLog: 7, LatestTimeOfLog: 7}");
  EXPECT_EQ(String(g.get()), g->String());
  EXPECT_EQ(String(static_cast<const PbLogGroupWrapper*>(nullptr)), "nil");
  PbLogGroupWrapper bare;
  bare.SetContextFlow("x");  // no group: nothing happens
  EXPECT_EQ(bare.PbLogGroup, nullptr);
}

}  // namespace
}  // namespace message
