#include "pipeline/ctx/batch_room.h"

#include <gtest/gtest.h>

namespace ctx {
namespace {

// What the room keeps: emptied lists with room, at most kKept of a kind and
// none larger than kMaxEntries, so that a burst's large lists do not stay.
TEST(BatchRoomTest, KeepsEmptiedListsWithinItsBounds) {
  struct Case {
    const char* name;
    size_t capacity;
    bool kept;
  } cases[] = {
      {"no room", 0, false},
      {"one entry", 1, true},
      {"the largest kept", BatchRoom::kMaxEntries, true},
      {"one more", BatchRoom::kMaxEntries + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchRoom room;
    BatchRoom::States states;
    if (c.capacity > 0) {
      states.resize(1);
      states.reserve(c.capacity);
    }
    const file::State* data = states.data();
    room.Give(std::move(states));
    BatchRoom::States back = room.TakeStates();
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(back.capacity() > 0 && back.data() == data, c.kept);
    EXPECT_EQ(room.TakeStates().capacity(), 0u);
  }

  BatchRoom room;
  for (size_t i = 0; i < BatchRoom::kKept + 2; ++i) {
    BatchRoom::Groups groups(3);
    room.Give(std::move(groups));
  }
  size_t kept = 0;
  for (BatchRoom::Groups g = room.TakeGroups(); g.capacity() > 0; g = room.TakeGroups()) {
    EXPECT_TRUE(g.empty());
    ++kept;
  }
  EXPECT_EQ(kept, BatchRoom::kKept);
  EXPECT_EQ(room.TakeStates().capacity(), 0u);  // the kinds are apart
}

}  // namespace
}  // namespace ctx
