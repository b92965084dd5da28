#include "pipeline/buffer/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exit/exit.h"
#include "pipeline/pipeline_test_util.h"

namespace buffer {
namespace {

using pipeline_test::FileState;
using pipeline_test::Group;

// One node to push: a group (num < 0: none) of a file.
struct NodeSpec {
  std::string file;
  int64_t num;
  int64_t size;
  std::string hash_key;
};

// The file ids of a popped state, in order.
std::vector<std::string> Files(const message::State& st) {
  std::vector<std::string> out;
  for (const auto& s : st.StateList) out.push_back(s.Id);
  return out;
}

std::unique_ptr<Buffer> Filled(const std::vector<NodeSpec>& nodes) {
  auto b = NewBuffer();
  int64_t offset = 0;
  for (const NodeSpec& n : nodes) {
    b->Push(n.num < 0 ? nullptr : Group(n.num, n.size, n.hash_key), FileState(n.file, ++offset));
  }
  return b;
}

TEST(BufferTest, KeepsCountsOfNodesRecordsAndBytes) {
  auto b = Filled({{"a", 10, 100, ""}, {"b", -1, 0, ""}, {"c", 5, 50, ""}});
  EXPECT_EQ(b->Len(), 3);
  EXPECT_EQ(b->Groups(), 2);
  EXPECT_EQ(b->Num(), 15);
  EXPECT_EQ(b->Size(), 150);
  auto [batch, state] = b->Pop(10, 1 << 20);
  // The head fills the record limit; the state-only node is not reached.
  EXPECT_EQ(batch.Len(), 1u);
  EXPECT_EQ(Files(state), std::vector<std::string>{"a"});
  EXPECT_EQ(b->Len(), 2);
  EXPECT_EQ(b->Groups(), 1);
  EXPECT_EQ(b->Num(), 5);
  EXPECT_EQ(b->Size(), 50);
}

TEST(BufferTest, PopRespectsCountSizeAndHashKey) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> nodes;
    int64_t max_num, max_size;
    std::vector<std::string> popped;  // files of the batch, in order
    size_t groups;                    // groups in the batch
    std::string hash_key;
    int64_t left;  // nodes left
  };
  const Case cases[] = {
      {"head over both limits leaves alone", {{"a", 500, 10, ""}, {"b", 1, 1, ""}}, 100, 1 << 20, {"a"}, 1, "", 1},
      {"takes while groups fit",
       {{"a", 40, 10, ""}, {"b", 40, 10, ""}, {"c", 40, 10, ""}},
       100,
       1 << 20,
       {"a", "b"},
       2,
       "",
       1},
      {"byte limit", {{"a", 1, 600, ""}, {"b", 1, 600, ""}}, 100, 1000, {"a"}, 1, "", 1},
      {"no hash key stops at the first group that does not fit",
       {{"a", 10, 10, ""}, {"b", 95, 10, ""}, {"c", 1, 1, ""}},
       100,
       1 << 20,
       {"a"},
       1,
       "",
       2},
      {"hash key gathers its groups past others",
       {{"a", 1, 1, "A"}, {"b", 1, 1, "B"}, {"c", 1, 1, "A"}},
       100,
       1 << 20,
       {"a", "c"},
       2,
       "A",
       1},
      {"state-only nodes do not count against the limits",
       {{"a", 100, 10, ""}, {"b", -1, 0, ""}, {"c", 1, 1, ""}},
       101,
       1 << 20,
       {"a", "b", "c"},
       2,
       "",
       0},
      {"batch of only state-only nodes has no groups",
       {{"a", -1, 0, ""}, {"b", -1, 0, ""}},
       10,
       10,
       {"a", "b"},
       0,
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Filled(c.nodes);
    auto [batch, state] = b->Pop(c.max_num, c.max_size);
    EXPECT_EQ(Files(state), c.popped);
    EXPECT_EQ(batch.Len(), c.groups);
    EXPECT_EQ(batch.HashKey, c.hash_key);
    EXPECT_EQ(batch.Seq, 0u);
    EXPECT_EQ(b->Len(), c.left);
  }
}

// With a hash key the walk passes over groups of other keys. A file's own
// later nodes, a state-only node above all, must not overtake them: its
// position would be committed while the lines before it are still unsent.
TEST(BufferTest, AFileNeverOvertakesItsOwnEarlierGroups) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> nodes;
    int64_t max_num;
    std::vector<std::string> first, second;  // files of two pops
  };
  const Case cases[] = {
      {"state-only node stays behind its file's group of another key",
       {{"a", 1, 1, "A"}, {"f", 1, 1, "B"}, {"f", -1, 0, ""}, {"c", 1, 1, "A"}},
       100,
       {"a", "c"},
       {"f", "f"}},
      {"a group of the same key stays behind its file's group that did not fit",
       {{"a", 50, 1, "A"}, {"f", 80, 1, "A"}, {"f", 10, 1, "A"}, {"c", 10, 1, "A"}},
       100,
       {"a", "c"},
       {"f", "f"}},
      {"other files still gather past the passed-over group",
       {{"a", 1, 1, "A"}, {"f", 1, 1, "B"}, {"g", -1, 0, ""}, {"c", 1, 1, "A"}},
       100,
       {"a", "g", "c"},
       {"f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Filled(c.nodes);
    auto first = b->Pop(c.max_num, 1 << 20);
    EXPECT_EQ(Files(first.second), c.first);
    auto second = b->Pop(c.max_num, 1 << 20);
    EXPECT_EQ(Files(second.second), c.second);
    // Within a file, states leave in the order they were produced.
    for (const auto* st : {&first.second, &second.second}) {
      for (size_t i = 1; i < st->StateList.size(); ++i) {
        if (st->StateList[i].Id == st->StateList[i - 1].Id) {
          EXPECT_LT(st->StateList[i - 1].Offset, st->StateList[i].Offset);
        }
      }
    }
    EXPECT_EQ(b->Len(), 0);
  }
}

TEST(BufferTest, NodesAreReusedCleared) {
  auto b = NewBuffer();
  for (int round = 0; round < 3; ++round) {
    b->Push(Group(1, 1, "A"), FileState("f", round));
    b->Push(nullptr, FileState("g", round));
    auto [batch, state] = b->Pop(10, 10);
    ASSERT_EQ(state.StateList.size(), 2u);
    EXPECT_EQ(state.StateList[1].Id, "g");
    EXPECT_EQ(batch.Len(), 1u);
    EXPECT_EQ(b->Len(), 0);
    EXPECT_EQ(b->Num(), 0);
    EXPECT_EQ(b->Size(), 0);
  }
}

// The lists of popped states are handed back (as the acknowledger does)
// and filled again: the next batch's states are its own only, in a list
// reused, while a list grown for a burst is let go.
TEST(BufferTest, StateListsHandedBackHoldOnlyTheNextBatchsStates) {
  auto lists = message::NewStateLists();
  auto b = NewBuffer(lists);
  for (const char* f : {"a", "b", "c"}) b->Push(nullptr, FileState(f, 1));
  auto [batch1, state1] = b->Pop(10, 10);
  ASSERT_EQ(Files(state1), (std::vector<std::string>{"a", "b", "c"}));
  const file::State* room = state1.StateList.data();
  lists->Put(std::move(state1.StateList));

  b->Push(Group(1, 1), FileState("d", 2));
  b->Push(nullptr, FileState("e", 3));
  auto [batch2, state2] = b->Pop(10, 10);
  EXPECT_EQ(Files(state2), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(state2.StateList.data(), room) << "the list handed back was not filled again";
  lists->Put(std::move(state2.StateList));

  for (size_t i = 0; i <= message::kKeptStateListRoom; ++i) b->Push(nullptr, FileState("f" + std::to_string(i), 1));
  auto [batch3, state3] = b->Pop(10, 10);
  EXPECT_EQ(state3.Len(), message::kKeptStateListRoom + 1);
  lists->Put(std::move(state3.StateList));
  EXPECT_LE(lists->Get().capacity(), message::kKeptStateListRoom);
}

TEST(BufferTest, PopOfAnEmptyBufferIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto b = NewBuffer();
  EXPECT_EXIT(b->Pop(1, 1), ::testing::ExitedWithCode(agentexit::kFatalExitStatus), "pop empty list");
}

}  // namespace
}  // namespace buffer
