#include "common/message/pb_log_group_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "basis/logp/core.h"
#include "basis/logp/logger.h"
#include "basis/metric/metric_list.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/host/host.h"
#include "kit/timer.h"

namespace message {
namespace {

using kit::TimePoint;
using std::chrono::seconds;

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
  // A setup on the fixture's fake clock with the source 10.1.2.3.
  std::shared_ptr<const GroupSetup> Setup(GroupConfig config = {}) {
    return std::make_shared<const GroupSetup>(std::move(config), clock_, "10.1.2.3");
  }

  std::shared_ptr<PbLogGroupWrapper> NewGroup(std::shared_ptr<const GroupSetup> setup = nullptr) {
    auto g = NewLogGroupWrapper(setup ? std::move(setup) : Setup(), "/var/log/app.log", "ctx-7", tags_, "rule-1");
    g->SetHashKey("shard-a");
    return g;
  }

  kit::FakeClock clock_;
  std::vector<std::shared_ptr<proto::LogTag>> tags_ = Tags();
  logp::Logger log_;
};

TEST_F(GroupTest, NewGroupHasSetupSourceSharedTagsAndEmptyPayloadSize) {
  GroupConfig config;
  config.FlushNum = 123;
  auto g = NewLogGroupWrapper(Setup(config), "/var/log/app.log", "ctx-7", tags_, "rule-1");
  ASSERT_TRUE(g->PbLogGroup());
  const proto::LogGroup& pg = *g->PbLogGroup();
  EXPECT_EQ(pg.Source, "10.1.2.3");
  EXPECT_EQ(pg.FileName, "/var/log/app.log");
  EXPECT_EQ(pg.ContextFlow, "ctx-7");
  ASSERT_EQ(pg.LogTags.size(), 2u);
  EXPECT_EQ(pg.LogTags[0], tags_[0]);  // the same tag objects, not copies
  EXPECT_TRUE(pg.Logs.empty());
  EXPECT_EQ(g->RuleID(), "rule-1");
  EXPECT_EQ(g->PayloadLogSize(), pg.Size());
  EXPECT_EQ(g->Num(), 0);
  EXPECT_EQ(g->Size(), 0);
  EXPECT_EQ(g->EarliestTimeOfLog(), 0);
  EXPECT_EQ(g->LatestTimeOfLog(), 0);
  EXPECT_EQ(g->FirstLogAppendTime(), TimePoint{});
  EXPECT_TRUE(g->HashKey().empty());
}

// The list of records grows as they come (never past FlushNum while fewer
// are held), and the room given back at the end of a file keeps a few free
// places: the next line of a file written slowly goes in without a new
// list, while a group of many records keeps none of the doubling's excess.
TEST_F(GroupTest, RoomGrowsToFlushNumAndReleaseKeepsOnlyAFewPlaces) {
  GroupConfig config;
  config.FlushNum = 123;
  auto g = NewGroup(Setup(config));
  const std::vector<std::shared_ptr<proto::Log>>& logs = g->PbLogGroup()->Logs;
  EXPECT_EQ(logs.capacity(), 0u);

  g->AppendBuiltLog(Rec(1, 10));
  EXPECT_EQ(logs.capacity(), PbLogGroupWrapper::kFirstRoom);
  const int64_t held_one = g->HeldSize();
  g->ReleaseRoom();
  EXPECT_EQ(logs.capacity(), PbLogGroupWrapper::kFirstRoom);
  EXPECT_EQ(g->HeldSize(), held_one);
  const auto* list = logs.data();
  g->AppendBuiltLog(Rec(2, 10));
  EXPECT_EQ(logs.data(), list) << "the next record made a new list";

  for (int i = 2; i < 123; ++i) g->AppendBuiltLog(Rec(3, 10));
  EXPECT_EQ(logs.size(), 123u);
  EXPECT_EQ(logs.capacity(), 123u) << "a full group holds room past FlushNum";
  g->AppendBuiltLog(Rec(4, 10));  // FlushNum is no limit
  EXPECT_EQ(logs.size(), 124u);
  g->ReleaseRoom();
  EXPECT_EQ(logs.capacity(), 124u);

  // A group of 70 in a list grown to 128: the excess goes back, and the
  // quota's measure of the group with it.
  GroupConfig big;
  big.FlushNum = 4000;
  auto h = NewGroup(Setup(big));
  for (int i = 0; i < 70; ++i) h->AppendBuiltLog(Rec(5, 10));
  const int64_t before = h->HeldSize();
  h->ReleaseRoom();
  EXPECT_EQ(h->PbLogGroup()->Logs.capacity(), 70u);
  EXPECT_EQ(before - h->HeldSize(), static_cast<int64_t>((128 - 70) * sizeof(std::shared_ptr<proto::Log>)));
}

TEST(GroupConfigTest, FromReadsTheSectionOfTheGivenConfiguration) {
  common::Config c = common::NewDefaultConfig();
  EXPECT_EQ(GroupConfig::From(c).FlushNum, 4000);
  EXPECT_EQ(GroupConfig::From(c).MaxListSize, 10485760);
  c.Input.Log.FlushNum = 7;
  c.MaxLogNumForLogGroup = 8;
  c.MaxPbLogGroupSize = cfgtype::ByteSize{9};
  c.MaxPbLogSize = cfgtype::ByteSize{10};
  c.ReserveLogPolicy = "abandon";
  c.MaxPbLogGroupListSize = cfgtype::ByteSize{11};
  const GroupConfig g = GroupConfig::From(c);
  EXPECT_EQ(g.FlushNum, 7);
  EXPECT_EQ(g.MaxLogNum, 8);
  EXPECT_EQ(g.MaxGroupSize, 9);
  EXPECT_EQ(g.MaxLogSize, 10);
  EXPECT_EQ(g.ReservePolicy, "abandon");
  EXPECT_EQ(g.MaxListSize, 11);
}

TEST_F(GroupTest, AppendLogCountsSizesTimesAndFirstAppendOnTheSetupClock) {
  auto g = NewGroup();
  const int64_t empty = g->PayloadLogSize();
  clock_.Advance(seconds(1000));
  const TimePoint t0 = clock_.Now();

  g->AppendLog(nullptr);
  EXPECT_EQ(g->Num(), 0);
  EXPECT_EQ(g->FirstLogAppendTime(), TimePoint{});

  auto a = Rec(5000, 10), b = Rec(3000, 20), c = Rec(9000, 30);
  g->AppendLog(a);
  clock_.Advance(seconds(1));
  g->AppendLog(b);
  clock_.Advance(seconds(1));
  g->AppendLog(c);
  EXPECT_EQ(g->Num(), 3);
  EXPECT_EQ(g->Size(), a->Size + b->Size + c->Size);
  EXPECT_EQ(g->PayloadLogSize(), empty + g->Size());
  EXPECT_EQ(g->EarliestTimeOfLog(), 3000);
  EXPECT_EQ(g->LatestTimeOfLog(), 9000);
  EXPECT_EQ(g->FirstLogAppendTime(), t0);
  // Records go in by reference, in order.
  ASSERT_EQ(g->PbLogGroup()->Logs.size(), 3u);
  EXPECT_EQ(g->PbLogGroup()->Logs[0], a->SharedPbLog());
  EXPECT_EQ(g->PbLogGroup()->Logs[2], c->SharedPbLog());
  // The payload size undercounts the encoding by each record's tag and
  // length prefix, never more.
  EXPECT_EQ(g->PbLogGroup()->Size(), g->PayloadLogSize() + 3 * 2);
}

TEST_F(GroupTest, AppendLogOfAGivenUpWrapperCountsTheSameAndKeepsTheRecord) {
  // Inline and separately made records, handed over with std::move: the
  // group ends up with the same records and counters as with copies.
  auto by_copy = NewGroup();
  auto by_move = NewGroup();
  for (int i = 0; i < 4; ++i) {
    auto w = i % 2 ? Rec(100 + i, 10 + i)
                   : PbLogWrapper::NewInline(100 + i, proto::LogContent{"m", "v" + std::to_string(i)});
    if (i % 2 == 0) w->Size = w->PbLog()->Size();
    by_copy->AppendLog(w);
    std::weak_ptr<PbLogWrapper> weak = w;
    const proto::Log* record = w->PbLog();
    by_move->AppendLog(std::move(w));
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(by_move->PbLogGroup()->Logs.back().get(), record);
    // An inline record keeps its wrapper alive; a separate one does not need it.
    EXPECT_EQ(weak.expired(), i % 2 == 1) << i;
  }
  by_move->AppendLog(std::shared_ptr<PbLogWrapper>());
  EXPECT_EQ(by_move->Num(), by_copy->Num());
  EXPECT_EQ(by_move->Size(), by_copy->Size());
  EXPECT_EQ(by_move->PayloadLogSize(), by_copy->PayloadLogSize());
  EXPECT_EQ(by_move->PbLogGroup()->Logs, by_copy->PbLogGroup()->Logs);
}

TEST_F(GroupTest, InlineRecordOutlivesItsWrapperInTheGroup) {
  auto g = NewGroup();
  auto w = PbLogWrapper::NewInline(42, proto::LogContent{"msg", "hello"});
  w->Size = w->PbLog()->Size();
  g->AppendLog(w);
  std::weak_ptr<PbLogWrapper> weak = w;
  w.reset();
  EXPECT_FALSE(weak.expired());
  ASSERT_EQ(g->PbLogGroup()->Logs.size(), 1u);
  EXPECT_EQ(g->PbLogGroup()->Logs[0]->Contents[0].Value, "hello");
  g.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(GroupTest, AppendLogMoreThanSizeStopsAtCountAndSizeLimits) {
  // Count: the group already holding max records reports full, unchanged.
  {
    auto g = NewGroup();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(g->AppendLogMoreThanSize(Rec(1, 5), 3, 1 << 20));
    const int64_t size = g->PayloadLogSize();
    EXPECT_TRUE(g->AppendLogMoreThanSize(Rec(1, 5), 3, 1 << 20));
    EXPECT_EQ(g->Num(), 3);
    EXPECT_EQ(g->PayloadLogSize(), size);
    EXPECT_EQ(g->PbLogGroup()->Logs.size(), 3u);
  }
  // Size: exactly equal fits; one byte over is full.
  {
    auto g = NewGroup();
    auto r = Rec(1, 100);
    const int64_t exact = g->PayloadLogSize() + r->Size;
    EXPECT_TRUE(g->AppendLogMoreThanSize(r, 10, exact - 1));
    EXPECT_EQ(g->Num(), 0);
    EXPECT_FALSE(g->AppendLogMoreThanSize(r, 10, exact));
    EXPECT_EQ(g->Num(), 1);
    EXPECT_EQ(g->PayloadLogSize(), exact);
  }
  // A null wrapper is neither appended nor full.
  auto g = NewGroup();
  EXPECT_FALSE(g->AppendLogMoreThanSize(nullptr, 0, 0));
  EXPECT_EQ(g->Num(), 0);
}

TEST_F(GroupTest, EncodedSizeFollowsTheGroupThroughAppendsContextFlowAndSplit) {
  auto g = NewGroup();
  EXPECT_EQ(g->EncodedSize(), g->PbLogGroup()->Size());
  // Records of every size class of their length prefix, appended both ways.
  for (size_t len : {0, 1, 100, 130, 20000}) {
    g->AppendLog(Rec(1, len));
    auto w = PbLogWrapper::NewInline(2, proto::LogContent{"m", std::string(len, 'x')});
    w->Size = 0;  // a wrapper's Size is its builder's business; the group measures
    g->AppendLog(std::move(w));
    ASSERT_EQ(g->EncodedSize(), g->PbLogGroup()->Size()) << len;
    // A finished record whose builder measured it is taken at its Size.
    auto built = PbLogWrapper::NewInline(3, proto::LogContent{"m", std::string(len, 'y')});
    built->PbLog()->OptionalTimeNs = proto::Log_TimeNs{7};
    built->Size = built->PbLog()->Size();
    const int64_t payload = g->PayloadLogSize();
    g->AppendBuiltLog(std::move(built));
    ASSERT_EQ(g->EncodedSize(), g->PbLogGroup()->Size()) << len;
    ASSERT_EQ(g->PayloadLogSize() - payload, g->PbLogGroup()->Logs.back()->Size()) << len;
  }
  for (const std::string& flow : {std::string(), std::string("ctx"), std::string(200, 'c'), std::string("c")}) {
    g->SetContextFlow(flow);
    ASSERT_EQ(g->EncodedSize(), g->PbLogGroup()->Size()) << flow;
  }
  GroupConfig limits;
  limits.MaxLogNum = 3;
  for (const auto& piece : g->Split(log_, limits)) EXPECT_EQ(piece->EncodedSize(), piece->PbLogGroup()->Size());
}

TEST_F(GroupTest, AppendLogMoreThanSizeReadsSetupLimits) {
  GroupConfig config;
  config.MaxLogNum = 2;
  auto g = NewGroup(Setup(config));
  EXPECT_FALSE(g->AppendLogMoreThanSize(Rec(1, 5)));
  EXPECT_FALSE(g->AppendLogMoreThanSize(Rec(1, 5)));
  EXPECT_TRUE(g->AppendLogMoreThanSize(Rec(1, 5)));
  config.MaxLogNum = 100;
  config.MaxGroupSize = NewGroup()->PayloadLogSize();
  g = NewGroup(Setup(config));
  EXPECT_TRUE(g->AppendLogMoreThanSize(Rec(1, 5)));
}

TEST_F(GroupTest, ShouldFlushByCountSizeOrAgeOnTheSetupClock) {
  auto g = NewGroup();
  EXPECT_FALSE(g->ShouldFlush(1, 1, seconds(1)));  // nothing to hand on
  clock_.Advance(seconds(500));
  g->AppendLog(Rec(1, 100));
  g->AppendLog(Rec(1, 100));
  const int64_t size = g->Size();
  struct Case {
    int64_t num;
    int64_t size;
    kit::Duration timeout;
    kit::Duration age;  // clock time since the first append; ascending
    bool want;
  };
  const Case cases[] = {
      {2, 0, {}, {}, true},                  // count reached
      {3, 0, {}, {}, false},                 // count not yet
      {0, size, {}, {}, true},               // size reached
      {0, size + 1, {}, {}, false},          // size not yet
      {3, size + 1, seconds(1), {}, false},  // none
      {0, 0, seconds(1), std::chrono::milliseconds(999), false},
      {0, 0, seconds(1), seconds(1), true},               // age reached
      {0, 0, kit::Duration::zero(), seconds(99), false},  // every test off
  };
  const TimePoint t0 = g->FirstLogAppendTime();
  for (const Case& c : cases) {
    clock_.Advance(t0 + c.age - clock_.Now());
    EXPECT_EQ(g->ShouldFlush(c.num, c.size, c.timeout), c.want)
        << c.num << " " << c.size << " " << c.timeout.count() << " " << c.age.count();
  }
}

TEST_F(GroupTest, SplitOfFittingGroupKeepsRecordsAndIdentity) {
  auto g = NewGroup();
  for (int i = 0; i < 5; ++i) g->AppendLog(Rec(100 + i, 10));
  auto pieces = g->Split(log_, GroupConfig{});
  ASSERT_EQ(pieces.size(), 1u);
  const auto& p = pieces[0];
  EXPECT_NE(p.get(), g.get());
  EXPECT_EQ(p->PbLogGroup()->Logs, g->PbLogGroup()->Logs);  // the same record objects
  EXPECT_EQ(p->PbLogGroup()->FileName, "/var/log/app.log");
  EXPECT_EQ(p->PbLogGroup()->ContextFlow, "ctx-7");
  EXPECT_EQ(p->PbLogGroup()->LogTags, g->PbLogGroup()->LogTags);
  EXPECT_EQ(p->PbLogGroup()->Source, "10.1.2.3");  // the setup's source
  EXPECT_EQ(p->RuleID(), "rule-1");
  EXPECT_TRUE(p->HashKey().empty());  // the group's key is not carried over
  EXPECT_EQ(p->Num(), 5);
  EXPECT_EQ(p->Size(), g->Size());
  EXPECT_EQ(p->PayloadLogSize(), g->PayloadLogSize());
  EXPECT_EQ(p->EarliestTimeOfLog(), 100);
  EXPECT_EQ(p->LatestTimeOfLog(), 104);
  // The split group is left as it was.
  EXPECT_EQ(g->Num(), 5);
}

TEST_F(GroupTest, SplitByCountGivesTenThousandAndOne) {
  auto g = NewGroup();
  for (int i = 0; i < 10001; ++i) g->AppendLog(Rec(i + 1, 8));
  auto pieces = g->Split(log_);  // the setup's default limits: 10000 records, 9 MiB
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0]->Num(), 10000);
  EXPECT_EQ(pieces[1]->Num(), 1);
  EXPECT_EQ(pieces[0]->PbLogGroup()->Logs.front(), g->PbLogGroup()->Logs.front());
  EXPECT_EQ(pieces[1]->PbLogGroup()->Logs.front(), g->PbLogGroup()->Logs.back());
  EXPECT_EQ(pieces[1]->EarliestTimeOfLog(), 10001);
}

TEST_F(GroupTest, SplitBySizeKeepsOrderAndEveryPieceWithinLimit) {
  auto g = NewGroup();
  for (int i = 0; i < 40; ++i) g->AppendLog(Rec(i + 1, 90 + i % 7));
  GroupConfig limits;
  limits.MaxGroupSize = g->PayloadLogSize() / 4;
  auto pieces = g->Split(log_, limits);
  ASSERT_GE(pieces.size(), 4u);
  std::vector<std::shared_ptr<proto::Log>> joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p->PayloadLogSize(), limits.MaxGroupSize);
    EXPECT_GT(p->Num(), 0);
    joined.insert(joined.end(), p->PbLogGroup()->Logs.begin(), p->PbLogGroup()->Logs.end());
  }
  EXPECT_EQ(joined, g->PbLogGroup()->Logs);
  // Each piece was cut only because the next record did not fit.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const int64_t next = pieces[i + 1]->PbLogGroup()->Logs.front()->Size();
    EXPECT_GT(pieces[i]->PayloadLogSize() + next, limits.MaxGroupSize);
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
  GroupConfig Limits(std::string policy) {
    GroupConfig l;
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
    EXPECT_EQ(pieces[0]->Num(), c.records) << c.policy;
    for (const auto& r : pieces[0]->PbLogGroup()->Logs) EXPECT_LE(r->Size(), 1000) << c.policy;
    // The pieces of the first record come first, with its time.
    EXPECT_EQ(pieces[0]->PbLogGroup()->Logs[0]->Time, 1);
    EXPECT_EQ(pieces[0]->PbLogGroup()->Logs.back()->Time, 3);
    EXPECT_EQ(pieces[0]->Size(), pieces[0]->PayloadLogSize() - NewGroup()->PayloadLogSize());
  }
  EXPECT_EQ(metric::SplitLogCnt.Load() - split_before_, 12);
  EXPECT_EQ(metric::AbandonLogCnt.Load() - abandon_before_, 0);
}

TEST_F(GroupSplitPolicyTest, SplitWithoutLimitsUsesTheSetupConfiguration) {
  auto g = NewGroup(Setup(Limits("reserveForward")));
  for (int i = 0; i < 3; ++i) g->AppendLog(MultiRec(i + 1, 3, 400));
  auto pieces = g->Split(log_);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0]->Num(), 3);  // the first piece of each record
  // The default setup keeps the whole records (8.5 MiB record limit).
  auto big = BigGroup();
  auto whole = big->Split(log_);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0]->PbLogGroup()->Logs, big->PbLogGroup()->Logs);
}

TEST_F(GroupSplitPolicyTest, PartTooLargeForAnEmptyGroupTravelsAlone) {
  // The group limit leaves no room for a record next to the group's own
  // fields: each record must still come out, in a group of its own.
  auto g = NewGroup();
  for (int i = 0; i < 3; ++i) g->AppendLog(Rec(i + 1, 100));
  GroupConfig limits;
  limits.MaxGroupSize = g->PayloadLogSize() - g->Size();
  auto pieces = g->Split(log_, limits);
  ASSERT_EQ(pieces.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i]->Num(), 1);
    EXPECT_EQ(pieces[i]->PbLogGroup()->Logs[0], g->PbLogGroup()->Logs[i]);
  }
  // The same when no group may hold any record at all.
  limits = GroupConfig{};
  limits.MaxLogNum = 0;
  EXPECT_EQ(g->Split(log_, limits).size(), 3u);
}

TEST_F(GroupTest, ContextFlowAndText) {
  auto g = NewGroup();
  g->AppendLog(Rec(7, 3));
  g->SetContextFlow("ctx-8");
  EXPECT_EQ(g->PbLogGroup()->ContextFlow, "ctx-8");
  EXPECT_EQ(g->String(), "{PbLogGroup: " + g->PbLogGroup()->String() + ", Num: 1, Size: " + std::to_string(g->Size()) +
                             ", EarliestTimeOfLog: 7, LatestTimeOfLog: 7}");
  EXPECT_EQ(String(g.get()), g->String());
  EXPECT_EQ(String(static_cast<const PbLogGroupWrapper*>(nullptr)), "nil");
  PbLogGroupWrapper bare;
  bare.SetContextFlow("x");  // no group: nothing happens
  EXPECT_EQ(bare.PbLogGroup(), nullptr);
  bare.AppendLog(Rec(1, 1));
  EXPECT_EQ(bare.Num(), 0);
  EXPECT_FALSE(bare.AppendLogMoreThanSize(Rec(1, 1)));
  EXPECT_FALSE(bare.ShouldFlush(1, 1, seconds(1)));
  EXPECT_TRUE(bare.Split(log_).empty());
}

}  // namespace
}  // namespace message
