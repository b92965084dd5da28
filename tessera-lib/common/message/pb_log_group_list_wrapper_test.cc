/*
 * Checks how log groups are gathered into lists, kept under a byte limit and cut up again, along
 * with the emptiness and length rules of batches and states. Helpers build real groups with chosen
 * record times and a fake clock each, so counters and times can be compared exactly. Several
 * limits are measured from encoded messages, which puts the edge cases exactly one byte apart. Two
 * kinds of splitting are covered: packing a batch's whole groups into lists under a limit, and
 * breaking a list into one list per record.
 */
#include "common/message/pb_log_group_list_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/timer.h"

namespace message {
namespace {

using kit::TimePoint;
using std::chrono::seconds;

constexpr int64_t kMiB = 1024 * 1024;

std::shared_ptr<PbLogWrapper> Rec(int64_t time, size_t value_len) {
  auto log = std::make_shared<proto::Log>();
  log->Time = time;
  log->Contents.push_back(proto::LogContent{"k", std::string(value_len, 'v')});
  // Measured before the move: argument evaluation order is unspecified, so calling Size inside the
  // call below could go through an already emptied pointer.
  const int64_t size = log->Size();
  return PbLogWrapper::New(std::move(log), size);
}

// A group of `records` records with values of `value_len` bytes and times
// starting at `time`, first appended at `appended` (on a fake clock of its
// own), with the source 10.0.0.1.
std::shared_ptr<PbLogGroupWrapper> Group(std::string file, int records, size_t value_len, int64_t time = 1,
                                         TimePoint appended = TimePoint{} + seconds(100)) {
  // The clocks outlive every group of the test program.
  static std::vector<std::unique_ptr<kit::FakeClock>> clocks;
  // Each clock is a separate heap object because GroupSetup keeps its address; growing the vector
  // moves the pointers, not the clocks.
  clocks.push_back(std::make_unique<kit::FakeClock>(appended));
  auto setup = std::make_shared<const GroupSetup>(GroupConfig{}, *clocks.back(), "10.0.0.1");
  auto tags = std::vector<std::shared_ptr<proto::LogTag>>{
      std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-1"})};
  auto g = NewLogGroupWrapper(std::move(setup), std::move(file), "ctx", tags, "rule-1");
  // This append applies no limits, so a test can build a group of any size. Three records from
  // time 100 get times 100, 101 and 102; with zero records the group's times stay at zero.
  for (int i = 0; i < records; ++i) g->AppendLog(Rec(time + i, value_len));
  return g;
}

// A list message holding copies of the groups' messages, for measuring.
proto::LogGroupList ListOf(std::initializer_list<const PbLogGroupWrapper*> groups) {
  proto::LogGroupList list;
  // Copying a LogGroup copies the pointers to its records, not the records, so measuring large
  // groups stays cheap.
  for (const PbLogGroupWrapper* g : groups)
    list.LogGroups.push_back(std::make_shared<proto::LogGroup>(*g->PbLogGroup()));
  return list;
}

// Null entries are allowed and keep their place in the batch.
Batch MakeBatch(std::vector<std::shared_ptr<PbLogGroupWrapper>> groups) {
  Batch b;
  b.Seq = 9;
  b.PbLogGroupWrapperList = std::move(groups);
  return b;
}

// The files of each list's groups, for order checks.
std::vector<std::vector<std::string>> Files(const std::vector<std::shared_ptr<PbLogGroupListWrapper>>& lists) {
  // Comparing nested file names pins both the order of the groups and where one list ends and the
  // next begins.
  std::vector<std::vector<std::string>> out;
  for (const auto& l : lists) {
    std::vector<std::string> files;
    for (const auto& g : l->PbLogGroupList()->LogGroups) files.push_back(g->FileName);
    out.push_back(files);
  }
  return out;
}

TEST(ListTest, EmptyMarkIsSetByTheMakerAndClearedByAppend) {
  auto l = NewPbLogGroupListWrapper(8);
  EXPECT_TRUE(l->IsEmpty());
  EXPECT_GE(l->PbLogGroupList()->LogGroups.capacity(), 8u);
  l->AppendLogGroup(nullptr);
  EXPECT_TRUE(l->IsEmpty());
  l->AppendLogGroup(Group("a", 1, 5));
  EXPECT_FALSE(l->IsEmpty());
  // Only the maker sets the empty mark; a default-constructed list reports not empty although it
  // holds no group.
  EXPECT_FALSE(PbLogGroupListWrapper().IsEmpty());
}

TEST(ListTest, AppendLogGroupMergesCountersAndTimes) {
  const TimePoint t = TimePoint{} + seconds(100);
  auto l = NewPbLogGroupListWrapper(4);
  auto a = Group("a", 2, 10, 500, t + seconds(5));
  auto b = Group("b", 3, 10, 100, t);
  l->AppendLogGroup(a);
  l->AppendLogGroup(b);
  EXPECT_EQ(l->Num(), 5);
  EXPECT_EQ(l->Size(), a->Size() + b->Size());
  // The records of a have times 500 and 501, those of b 100 to 102, so the merged range is 100 to
  // 501.
  EXPECT_EQ(l->EarliestTimeOfLog(), 100);
  EXPECT_EQ(l->LatestTimeOfLog(), 501);
  // The smaller time wins, not the first appended group's: b's t replaces a's t + 5 s.
  EXPECT_EQ(l->FirstLogAppendTime(), t);
  EXPECT_EQ(l->PbLogGroupList()->LogGroups[0].get(), a->PbLogGroup());  // shared, not copied
  EXPECT_EQ(l->GroupSizes().size(), 2u);
  EXPECT_EQ(l->GroupSizes()[1], b->PbLogGroup()->Size());

  // A group without records has earliest time 0, which the list takes; the
  // next group's time then replaces it.
  l->AppendLogGroup(Group("empty", 0, 0));
  EXPECT_EQ(l->EarliestTimeOfLog(), 0);
  EXPECT_EQ(l->FirstLogAppendTime(), TimePoint{});
  l->AppendLogGroup(Group("c", 1, 10, 700, t + seconds(9)));
  // The earlier minimum of 100 is lost: the group without records reset it to 0, and 0 then counts
  // as not set.
  EXPECT_EQ(l->EarliestTimeOfLog(), 700);
  EXPECT_EQ(l->LatestTimeOfLog(), 700);
  EXPECT_EQ(l->FirstLogAppendTime(), t + seconds(9));
}

TEST(ListTest, AppendLogGroupMoreThanSizeUsesTheExactEncodedSize) {
  auto a = Group("a", 3, 100), b = Group("b", 2, 50);
  const int64_t exact = ListOf({a.get(), b.get()}).Size();

  PbLogGroupListWrapper l;
  // The limit covers both groups together, so a alone fits easily.
  EXPECT_FALSE(l.AppendLogGroupMoreThanSize(a, exact));
  // One byte short: refused and nothing changed.
  EXPECT_TRUE(l.AppendLogGroupMoreThanSize(b, exact - 1));
  EXPECT_EQ(l.PbLogGroupList()->LogGroups.size(), 1u);
  EXPECT_EQ(l.Num(), 3);
  // Exactly at the limit: fits.
  EXPECT_FALSE(l.AppendLogGroupMoreThanSize(b, exact));
  EXPECT_EQ(l.PbLogGroupList()->Size(), exact);
  EXPECT_EQ(l.Num(), 5);
  // A null group is never reported as too large, even under a limit of 0.
  EXPECT_FALSE(l.AppendLogGroupMoreThanSize(nullptr, 0));
}

TEST(ListTest, SizeLimitHoldsAfterUnlimitedAppends) {
  // Groups appended without a limit count towards the next limited append.
  auto a = Group("a", 4, 100), b = Group("b", 4, 100);
  PbLogGroupListWrapper l;
  l.AppendLogGroup(a);
  const int64_t with_a = l.PbLogGroupList()->Size();
  // Four records with 100-byte values cannot fit into 10 more bytes. The refused b must leave no
  // trace, or the exact limit on the next line would fail.
  EXPECT_TRUE(l.AppendLogGroupMoreThanSize(b, with_a + 10));
  EXPECT_FALSE(l.AppendLogGroupMoreThanSize(b, ListOf({a.get(), b.get()}).Size()));
}

TEST(ListTest, SplitPbLogGroupListPacksThreeFourMiBGroupsIntoTwoLists) {
  auto batch = MakeBatch({Group("g1", 1, 4 * kMiB), nullptr, Group("g2", 1, 4 * kMiB), Group("g3", 1, 4 * kMiB)});
  auto lists = SplitPbLogGroupList(batch, 10 * kMiB);
  ASSERT_EQ(lists.size(), 2u);
  // Two groups take a little over 8 MiB; a third would pass 12 MiB, above the limit of 10, so it
  // opens a new list.
  EXPECT_EQ(Files(lists), (std::vector<std::vector<std::string>>{{"g1", "g2"}, {"g3"}}));
  for (const auto& l : lists) {
    EXPECT_LE(l->PbLogGroupList()->Size(), 10 * kMiB);
    EXPECT_FALSE(l->AlreadySplitOnce());
    EXPECT_FALSE(l->IsEmpty());
  }
  EXPECT_EQ(lists[0]->Num(), 2);
  // Index 3 is g3, because the null entry still takes up index 1.
  EXPECT_EQ(lists[1]->Size(), batch.PbLogGroupWrapperList[3]->Size());
}

TEST(ListTest, SplitPbLogGroupListFillsListsExactly) {
  std::vector<std::shared_ptr<PbLogGroupWrapper>> groups;
  for (int i = 0; i < 6; ++i) groups.push_back(Group("g" + std::to_string(i), 2, 300));
  // All groups encode to the same size.
  const int64_t limit = ListOf({groups[0].get(), groups[1].get(), groups[2].get()}).Size();

  auto lists = SplitPbLogGroupList(MakeBatch(groups), limit);
  EXPECT_EQ(Files(lists), (std::vector<std::vector<std::string>>{{"g0", "g1", "g2"}, {"g3", "g4", "g5"}}));
  EXPECT_EQ(lists[0]->PbLogGroupList()->Size(), limit);

  // One byte less and three groups no longer fit, so six groups go two to a list.
  lists = SplitPbLogGroupList(MakeBatch(groups), limit - 1);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(Files(lists)[2], (std::vector<std::string>{"g4", "g5"}));
}

TEST(ListTest, SplitPbLogGroupListSendsAnOversizedGroupAlone) {
  auto batch = MakeBatch({Group("small1", 1, 10), Group("huge", 5, 400), Group("small2", 1, 10)});
  auto lists = SplitPbLogGroupList(batch, 1000);
  // The values of huge alone take 5 * 400 = 2000 bytes. small2 is not put back into the first
  // list, although it would fit there, because the order of the batch is kept.
  EXPECT_EQ(Files(lists), (std::vector<std::vector<std::string>>{{"small1"}, {"huge"}, {"small2"}}));
  EXPECT_EQ(lists[1]->Num(), 5);

  // First in the batch: no empty list before it.
  lists = SplitPbLogGroupList(MakeBatch({Group("huge", 5, 400), Group("small", 1, 10)}), 1000);
  EXPECT_EQ(Files(lists), (std::vector<std::vector<std::string>>{{"huge"}, {"small"}}));

  EXPECT_TRUE(SplitPbLogGroupList(MakeBatch({nullptr, nullptr}), 1000).empty());
}

TEST(ListTest, CheckAndSplitOnlyAboveTheLimit) {
  auto batch = MakeBatch({Group("a", 1, 600), Group("b", 1, 600)});
  auto l = NewPbLogGroupListWrapper(2);
  for (const auto& g : batch.PbLogGroupWrapperList) l->AppendLogGroup(g);
  l->SetBody({}, l->PbLogGroupList()->Size());

  // A length equal to the limit is not above it, so no lists come back.
  EXPECT_FALSE(l->CheckAndSplit(batch, l->OriginalLength()).has_value());

  auto lists = l->CheckAndSplit(batch, l->OriginalLength() - 1);
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(Files(*lists), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

TEST(ListTest, SplitGivesOneListPerRecord) {
  auto a = Group("a", 3, 10, 100), b = Group("b", 3, 10, 200);
  // Both groups start with the same context flow; a different one for b shows which group each
  // list took it from.
  b->SetContextFlow("ctx-b");
  auto l = NewPbLogGroupListWrapper(2);
  l->AppendLogGroup(a);
  l->AppendLogGroup(b);
  auto lists = l->Split();
  ASSERT_EQ(lists.size(), 6u);
  for (size_t i = 0; i < lists.size(); ++i) {
    const auto& one = *lists[i];
    // Lists 0 to 2 come from a and 3 to 5 from b; list 4, for instance, holds record 4 % 3 = 1 of
    // b.
    const auto& src = i < 3 ? *a->PbLogGroup() : *b->PbLogGroup();
    EXPECT_TRUE(one.AlreadySplitOnce());
    EXPECT_FALSE(one.IsEmpty());
    // The counters and times stay at zero although the list holds a record; only the message and
    // its group sizes are filled in.
    EXPECT_EQ(one.Num(), 0);
    EXPECT_EQ(one.Size(), 0);
    EXPECT_EQ(one.EarliestTimeOfLog(), 0);
    EXPECT_EQ(one.FirstLogAppendTime(), TimePoint{});
    ASSERT_EQ(one.PbLogGroupList()->LogGroups.size(), 1u);
    ASSERT_EQ(one.GroupSizes().size(), 1u);
    EXPECT_EQ(one.GroupSizes()[0], one.PbLogGroupList()->LogGroups[0]->Size());
    const proto::LogGroup& g = *one.PbLogGroupList()->LogGroups[0];
    ASSERT_EQ(g.Logs.size(), 1u);
    EXPECT_EQ(g.Logs[0], src.Logs[i % 3]);  // the record itself, not a copy
    EXPECT_EQ(g.Source, src.Source);
    EXPECT_EQ(g.FileName, src.FileName);
    EXPECT_EQ(g.ContextFlow, src.ContextFlow);
    // This compares pointers, so the tag objects themselves must be shared.
    EXPECT_EQ(g.LogTags, src.LogTags);
  }
  // The split list keeps its groups.
  EXPECT_EQ(l->PbLogGroupList()->LogGroups[0]->Logs.size(), 3u);
}

TEST(ListTest, BatchEmptinessAndLength) {
  EXPECT_TRUE(Batch{}.IsEmpty());
  Batch nulls = MakeBatch({nullptr, nullptr, nullptr});
  // Emptiness looks for a group that is not null, while the length counts every slot.
  EXPECT_TRUE(nulls.IsEmpty());
  EXPECT_EQ(nulls.Len(), 3u);
  Batch one = MakeBatch({nullptr, Group("a", 1, 1)});
  EXPECT_FALSE(one.IsEmpty());
  EXPECT_EQ(one.Len(), 2u);
}

TEST(ListTest, StateEmptinessAndLength) {
  State s;
  EXPECT_TRUE(s.IsEmpty());
  // Unlike a batch, a state stops being empty once it has entries, even default-made ones.
  s.StateList.resize(2);
  EXPECT_FALSE(s.IsEmpty());
  EXPECT_EQ(s.Len(), 2u);
}

TEST(ListTest, Text) {
  auto l = NewPbLogGroupListWrapper(1);
  l->AppendLogGroup(Group("a", 1, 3, 42));
  EXPECT_EQ(l->String(), "{PbLogGroupList: " + l->PbLogGroupList()->String() + ", Num: 1, Size: " +
                             std::to_string(l->Size()) + ", EarliestTimeOfLog: 42, LatestTimeOfLog: 42}");
  EXPECT_EQ(String(l.get()), l->String());
  // The cast picks the overload: a bare nullptr would match the one for single groups equally
  // well.
  EXPECT_EQ(String(static_cast<const PbLogGroupListWrapper*>(nullptr)), "nil");
}

}  // namespace
}  // namespace message
