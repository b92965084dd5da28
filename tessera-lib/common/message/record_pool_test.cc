#include "common/message/record_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/message/pb_log_group_wrapper.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace message {
namespace {

// Fills one whole small block (a pool's first records) and returns its
// records.
std::vector<std::shared_ptr<PbLogWrapper>> FillBlock(RecordPool& pool, const std::string& text) {
  std::vector<std::shared_ptr<PbLogWrapper>> records;
  for (size_t i = 0; i < RecordPool::kFirstBlockSlots; ++i) {
    records.push_back(pool.NewInline(static_cast<int64_t>(i), {"__content__", text}));
  }
  return records;
}

TEST(RecordPoolTest, RecordsAreFreshInlineRecords) {
  RecordPool pool;
  std::vector<std::shared_ptr<PbLogWrapper>> first = FillBlock(pool, "old");
  // Leave traces a reused slot must not keep: extra contents, a time in
  // nanoseconds, a size, and a record replaced by a separate one.
  for (auto& w : first) {
    w->PbLog()->Contents.push_back({"extra", "value"});
    w->PbLog()->OptionalTimeNs = proto::Log_TimeNs{5};
    w->Size = 99;
  }
  first[1]->SetPbLog(nullptr);
  const PbLogWrapper* slot0 = first[0].get();
  first.clear();
  // The pool still holds the full block; the next record lets it go, and it
  // comes back at once.
  EXPECT_EQ(pool.FreeBlocks(), 0u);

  std::vector<std::shared_ptr<PbLogWrapper>> second = FillBlock(pool, "new");
  EXPECT_EQ(second[0].get(), slot0);  // the block was reused
  EXPECT_EQ(pool.FreeBlocks(), 0u);
  for (size_t i = 0; i < second.size(); ++i) {
    const PbLogWrapper& w = *second[i];
    ASSERT_TRUE(w.UsesInlineStorage()) << i;
    EXPECT_EQ(w.PbLog()->Time, static_cast<int64_t>(i));
    ASSERT_EQ(w.PbLog()->Contents.size(), 1u);
    EXPECT_EQ(w.PbLog()->Contents[0], (proto::LogContent{"__content__", "new"}));
    EXPECT_FALSE(w.PbLog()->OptionalTimeNs.has_value());
    EXPECT_EQ(w.Size, 0);
  }
}

TEST(RecordPoolTest, ReusedSlotsHandOutTheTextTheyHeld) {
  RecordPool pool;
  std::vector<std::shared_ptr<PbLogWrapper>> first = FillBlock(pool, std::string(100, 'a'));
  const char* old_text = first[0]->PbLog()->Contents[0].Value.data();
  first.clear();
  std::string replaced = "stale";
  // The block is full: the next record lets it go and reuses its slot 0.
  auto w = pool.NewInline(0, {"k", "new"}, &replaced);
  EXPECT_EQ(w->PbLog()->Contents[0].Value, "new");
  EXPECT_EQ(replaced, std::string(100, 'a'));
  EXPECT_EQ(replaced.data(), old_text);  // the same memory
  // A fresh slot hands out an empty text.
  RecordPool fresh;
  fresh.NewInline(0, {"k", "v"}, &replaced);
  EXPECT_EQ(replaced, "");
}

// A block that comes back keeps no share of the memory its records' values
// were lent from, wherever it is released; a slot reused after that holds
// only its new value.
TEST(RecordPoolTest, ReturnedBlocksLetLentMemoryGo) {
  RecordPool pool;
  auto memory = std::make_shared<char[]>(8);
  std::vector<std::shared_ptr<PbLogWrapper>> records;
  for (size_t i = 0; i < RecordPool::kFirstBlockSlots; ++i) {
    proto::LogContent c{"k", ""};
    c.Lent = proto::LentText(memory, memory.get(), 8);
    records.push_back(pool.NewInline(0, std::move(c)));
  }
  EXPECT_EQ(memory.use_count(), 1 + static_cast<long>(RecordPool::kFirstBlockSlots));
  EXPECT_EQ(records[3]->PbLog()->Contents[0].Text().size(), 8u);
  auto next = pool.NewInline(0, {"k", "v"});  // a new block: the full one is let go
  kit::Go("release", [&records] { records.clear(); }).Join();
  EXPECT_EQ(memory.use_count(), 1);
  ASSERT_EQ(pool.FreeBlocks(), 1u);
  (void)FillBlock(pool, "x");
  auto reused = pool.NewInline(0, {"k", "again"});
  EXPECT_EQ(reused->PbLog()->Contents[0].Text(), "again");
  EXPECT_FALSE(reused->PbLog()->Contents[0].Lent);
}

// An idle harvester's pool keeps nothing beyond its records in flight: the
// texts of slots it did not hand out again are freed.
TEST(RecordPoolTest, TrimFreesTheTextsOfSlotsNotHandedOut) {
  RecordPool pool;
  (void)FillBlock(pool, "old");
  std::string replaced;
  auto w = pool.NewInline(0, {"k", "a"}, &replaced);  // the block again: slot 0
  EXPECT_EQ(replaced, "old");
  pool.Trim();
  w.reset();  // the block comes back
  ASSERT_EQ(pool.FreeBlocks(), 1u);
  pool.NewInline(0, {"k", "b"}, &replaced);  // slot 0
  EXPECT_EQ(replaced, "a");
  pool.NewInline(0, {"k", "c"}, &replaced);  // slot 1, emptied by the trim
  EXPECT_EQ(replaced, "");
}

// A builder waiting long for input keeps nothing of the records it sent:
// blocks that come back while it is idle are freed, and it keeps blocks
// again once it makes records.
TEST(RecordPoolTest, BlocksReleasedWhileIdleAreFreed) {
  RecordPool pool;
  std::vector<std::shared_ptr<PbLogWrapper>> sent = FillBlock(pool, "a");
  pool.Trim();
  sent.clear();
  ASSERT_EQ(pool.FreeBlocks(), 1u);  // kept while the builder is busy
  std::vector<std::shared_ptr<PbLogWrapper>> in_flight = FillBlock(pool, "b");
  pool.Idle();
  EXPECT_EQ(pool.FreeBlocks(), 0u);
  kit::Go("release", [&in_flight] { in_flight.clear(); }).Join();
  EXPECT_EQ(pool.FreeBlocks(), 0u);

  std::vector<std::shared_ptr<PbLogWrapper>> again = FillBlock(pool, "c");
  pool.Trim();
  again.clear();
  EXPECT_EQ(pool.FreeBlocks(), 1u);
}

TEST(RecordPoolTest, GroupsKeepTheBlockOfTheirRecords) {
  RecordPool pool;
  auto setup = std::make_shared<GroupSetup>(GroupConfig{}, kit::SystemClock(), "");
  auto group = NewLogGroupWrapper(setup, "f", "flow", {}, "rule");
  {
    std::vector<std::shared_ptr<PbLogWrapper>> records = FillBlock(pool, "line");
    group->AppendLog(records[0]);             // shared
    group->AppendLog(std::move(records[1]));  // taken
    EXPECT_EQ(group->PbLogGroup()->Logs[0].get(), records[0]->PbLog());
  }
  pool.Trim();  // lets go of the block being filled
  // The group still holds two records of the block: it is not back.
  EXPECT_EQ(pool.FreeBlocks(), 0u);
  EXPECT_EQ(group->PbLogGroup()->Logs[1]->Contents[0].Value, "line");
  EXPECT_EQ(group->Num(), 2);
  group.reset();
  EXPECT_EQ(pool.FreeBlocks(), 1u);
}

// Records of one block lie side by side; the next block is memory of its
// own. Returns where each block of `records` begins.
std::vector<size_t> BlockStarts(const std::vector<std::shared_ptr<PbLogWrapper>>& records) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i == 0 || records[i].get() != records[i - 1].get() + 1) starts.push_back(i);
  }
  return starts;
}

// A file's first records come in small blocks; past them (a file read in
// bulk) blocks are large, until the pool is trimmed.
TEST(RecordPoolTest, ReadingOnPastTheFirstRecordsTakesLargeBlocks) {
  RecordPool pool;
  constexpr size_t kLarge = 3;
  std::vector<std::shared_ptr<PbLogWrapper>> records;
  for (size_t i = 0; i < RecordPool::kFirstRecords + kLarge * RecordPool::kBlockSlots; ++i) {
    records.push_back(pool.NewInline(0, {"k", "v"}));
  }
  std::vector<size_t> want;
  for (size_t i = 0; i < RecordPool::kFirstRecords; i += RecordPool::kFirstBlockSlots) want.push_back(i);
  for (size_t i = 0; i < kLarge; ++i) want.push_back(RecordPool::kFirstRecords + i * RecordPool::kBlockSlots);
  EXPECT_EQ(BlockStarts(records), want);

  // After a trim (the file was read to its end) small blocks again.
  pool.Trim();
  std::vector<std::shared_ptr<PbLogWrapper>> again;
  for (size_t i = 0; i < 2 * RecordPool::kFirstBlockSlots; ++i) again.push_back(pool.NewInline(0, {"k", "v"}));
  EXPECT_EQ(BlockStarts(again), (std::vector<size_t>{0, RecordPool::kFirstBlockSlots}));
}

TEST(RecordPoolTest, ReleasesAfterThePoolIsGoneAndBeyondTheKeptBlocks) {
  std::vector<std::shared_ptr<PbLogWrapper>> held;
  {
    RecordPool pool;
    std::vector<std::shared_ptr<PbLogWrapper>> records;
    // Small blocks past what is kept of them (a trim starts small blocks
    // again; it frees only kept blocks, and none are kept yet), then large
    // ones past what is kept of those.
    while (records.size() < (RecordPool::kMaxFreeFirstBlocks + 2) * RecordPool::kFirstBlockSlots) {
      for (size_t i = 0; i < RecordPool::kFirstRecords; ++i) records.push_back(pool.NewInline(0, {"k", "x"}));
      pool.Trim();
    }
    for (size_t i = 0; i < RecordPool::kFirstRecords + (RecordPool::kMaxFreeBlocks + 2) * RecordPool::kBlockSlots;
         ++i) {
      records.push_back(pool.NewInline(0, {"k", "x"}));
    }
    held.assign(records.end() - 4, records.end());  // in the last block
    records.clear();
    EXPECT_EQ(pool.FreeBlocks(), RecordPool::kMaxFreeFirstBlocks + RecordPool::kMaxFreeBlocks);
  }
  // The pool is gone; its last block is freed when its records are.
  EXPECT_EQ(held[3]->PbLog()->Contents[0].Value, "x");
  held.clear();
}

TEST(RecordPoolTest, BlocksReleasedOnAnotherTaskAreReused) {
  RecordPool pool;
  std::vector<std::shared_ptr<PbLogWrapper>> records = FillBlock(pool, "a");
  const PbLogWrapper* slot0 = records[0].get();
  pool.Trim();
  kit::Go("release", [&records] { records.clear(); }).Join();
  ASSERT_EQ(pool.FreeBlocks(), 1u);
  EXPECT_EQ(pool.NewInline(0, {"k", "b"}).get(), slot0);
}

}  // namespace
}  // namespace message
