#include "pipeline/ctx/hand_off.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/pipeline_test_util.h"

namespace ctx {
namespace {

using pipeline_test::FileState;

message::ProducerRequest Req(const std::string& file, int64_t offset) {
  return message::ProducerRequest{nullptr, FileState(file, offset)};
}

std::vector<int64_t> Offsets(const std::vector<message::ProducerRequest>& reqs) {
  std::vector<int64_t> out;
  for (const auto& r : reqs) out.push_back(r.State.Offset);
  return out;
}

// The queue takes requests up to the loop's room, no more, with a slot kept
// for the channel counted against it; a refused request is left whole.
TEST(HandOffTest, TakesRequestsUpToTheRoomAndRingsOncePerBurst) {
  struct Case {
    const char* name;
    int64_t room;
    bool listen;
    size_t taken;
  };
  for (const Case& c : {Case{"before the loop runs", 0, false, 0}, Case{"room of three", 3, false, 3},
                        Case{"room of three, one kept for the channel", 3, true, 2},
                        Case{"room of one, kept for the channel", 1, true, 0}}) {
    SCOPED_TRACE(c.name);
    HandOff h;
    h.SetRoom(c.room);
    if (c.listen) {
      EXPECT_TRUE(h.ListenOnChannel());
    }
    size_t taken = 0;
    for (int64_t i = 1; i <= 5; ++i) {
      message::ProducerRequest r = Req("f", i);
      if (h.TryPush(r)) {
        ++taken;
      } else {
        EXPECT_EQ(r.State.Offset, i);  // refused: still the caller's
      }
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(h.Queued(), c.taken);
    // One ring for the burst.
    EXPECT_EQ(h.Bell().TryRecv().has_value(), c.taken > 0);
    EXPECT_FALSE(h.Bell().TryRecv().has_value());
    std::vector<int64_t> want;
    for (size_t i = 1; i <= c.taken; ++i) want.push_back(static_cast<int64_t>(i));
    EXPECT_EQ(Offsets(h.Take()), want);
    // What was taken now lies in the loop's buffer: the room shrank by it.
    message::ProducerRequest r = Req("f", 9);
    EXPECT_EQ(h.TryPush(r), static_cast<int64_t>(c.taken) + (c.listen ? 1 : 0) < c.room);
  }
}

// The slot kept for the channel comes back with the next room set, and the
// queue holding the whole room keeps none.
TEST(HandOffTest, TheSlotKeptForTheChannelComesBackWithTheRoom) {
  HandOff h;
  h.SetRoom(2);
  EXPECT_TRUE(h.ListenOnChannel());
  message::ProducerRequest a = Req("f", 1);
  message::ProducerRequest b = Req("f", 2);
  EXPECT_TRUE(h.TryPush(a));
  EXPECT_FALSE(h.TryPush(b));
  h.SetRoom(2);
  EXPECT_TRUE(h.TryPush(b));
  EXPECT_FALSE(h.ListenOnChannel());
  EXPECT_EQ(Offsets(h.Take()), (std::vector<int64_t>{1, 2}));
}

// The room in bytes: requests are queued while the groups queued hold fewer
// bytes than it (the one that reaches it included), the groups taken count
// against it until the loop sets it again, and a request without a group
// (a final state) weighs nothing.
TEST(HandOffTest, TakesGroupsWhileTheirBytesAreBelowTheByteRoom) {
  using pipeline_test::Group;
  struct Case {
    const char* name;
    int64_t bytes;
    std::vector<int64_t> sizes;  // -1: no group
    size_t taken;
  };
  for (const Case& c : {Case{"no bound", HandOff::kNoByteBound, {400, 400, 400}, 3},
                        Case{"the group that reaches the room is the last", 1000, {400, 400, 400, 400}, 3},
                        Case{"none once the buffer holds the bound", 0, {1, 1}, 0},
                        Case{"final states weigh nothing", 500, {600, -1}, 1}}) {
    SCOPED_TRACE(c.name);
    HandOff h;
    h.SetRoom(8, c.bytes);
    size_t taken = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      message::ProducerRequest r{c.sizes[i] < 0 ? nullptr : Group(1, c.sizes[i]),
                                 pipeline_test::FileState("f", static_cast<int64_t>(i))};
      if (!h.TryPush(r)) break;
      ++taken;
    }
    EXPECT_EQ(taken, c.taken);
  }
  HandOff h;
  h.SetRoom(8, 1000);
  message::ProducerRequest a{Group(1, 600), pipeline_test::FileState("f", 1)};
  message::ProducerRequest b{Group(1, 600), pipeline_test::FileState("f", 2)};
  ASSERT_TRUE(h.TryPush(a));
  EXPECT_EQ(h.Take().size(), 1u);
  // Taken, the group lies in the loop's buffer: 400 bytes of room are left.
  ASSERT_TRUE(h.TryPush(b));
  message::ProducerRequest c{Group(1, 1), pipeline_test::FileState("f", 3)};
  EXPECT_FALSE(h.TryPush(c));
  h.SetRoom(8, 1000);
  EXPECT_TRUE(h.TryPush(c));
}

// The loop's RingAt: the push that first meets one of its bounds, or fills
// the room, rings the bell, once until the next Take; a queue that meets a
// bound already when the loop sets it rings at once.
TEST(HandOffTest, RingsAtThePushThatMeetsTheLoopsBounds) {
  using pipeline_test::Group;
  constexpr int64_t kNone = HandOff::kNoByteBound;
  struct Case {
    const char* name;
    int64_t room;
    HandOff::RingAt ring;
    // Records and bytes of each push's group; the push that rings (0: none).
    std::vector<std::pair<int64_t, int64_t>> groups;
    size_t rings_at;
  };
  for (const Case& c : {
           Case{"the first request (default)", 8, {}, {{1, 10}, {1, 10}}, 1},
           Case{"three requests", 8, {3, kNone, kNone}, {{1, 10}, {1, 10}, {1, 10}, {1, 10}}, 3},
           Case{"records", 8, {kNone, 25, kNone}, {{10, 10}, {10, 10}, {10, 10}, {10, 10}}, 3},
           Case{"bytes", 8, {kNone, kNone, 1000}, {{1, 600}, {1, 400}, {1, 10}}, 2},
           Case{"the room filled", 2, {kNone, kNone, kNone}, {{1, 10}, {1, 10}}, 2},
           Case{"no bound met", 8, {kNone, kNone, kNone}, {{1, 10}, {1, 10}}, 0},
       }) {
    SCOPED_TRACE(c.name);
    HandOff h;
    h.SetRoom(c.room, HandOff::kNoByteBound, c.ring);
    size_t rang = 0;
    for (size_t i = 0; i < c.groups.size(); ++i) {
      message::ProducerRequest r{Group(c.groups[i].first, c.groups[i].second), FileState("f", static_cast<int64_t>(i))};
      ASSERT_TRUE(h.TryPush(r));
      if (h.Bell().TryRecv().has_value()) {
        EXPECT_EQ(rang, 0u) << "rung twice";
        rang = i + 1;
      }
    }
    EXPECT_EQ(rang, c.rings_at);
    // Taken, the queue rings again by the same bounds.
    (void)h.Take();
    h.SetRoom(c.room, HandOff::kNoByteBound, c.ring);
    message::ProducerRequest r{Group(1, 10), FileState("f", 9)};
    ASSERT_TRUE(h.TryPush(r));
    EXPECT_EQ(h.Bell().TryRecv().has_value(), c.ring.Requests == 1);
  }
  // A loop that wants the first request at once, setting its bounds while
  // requests are queued already unrung, is rung as it sets them.
  HandOff h;
  h.SetRoom(8, HandOff::kNoByteBound, {kNone, kNone, kNone});
  message::ProducerRequest r{Group(1, 10), FileState("f", 1)};
  ASSERT_TRUE(h.TryPush(r));
  EXPECT_FALSE(h.Bell().TryRecv().has_value());
  h.SetRoom(8, HandOff::kNoByteBound, {});
  EXPECT_TRUE(h.Bell().TryRecv().has_value());
}

// Close hands back everything queued, in order, and nothing is queued after
// it, whatever room the loop gave before.
TEST(HandOffTest, CloseHandsBackWhatIsQueuedAndRefusesTheRest) {
  HandOff h;
  h.SetRoom(8);
  for (int64_t i = 1; i <= 3; ++i) {
    message::ProducerRequest r = Req("f", i);
    EXPECT_TRUE(h.TryPush(r));
  }
  EXPECT_EQ(Offsets(h.Close()), (std::vector<int64_t>{1, 2, 3}));
  message::ProducerRequest late = Req("f", 4);
  EXPECT_FALSE(h.TryPush(late));
  h.SetRoom(8);
  EXPECT_FALSE(h.TryPush(late));
  EXPECT_FALSE(h.ListenOnChannel());
  EXPECT_TRUE(h.Close().empty());
}

// The list handed back at a take holds the next requests, in its own memory
// (a push allocates nothing once the lists have grown to the room), and
// none of what it held before.
TEST(HandOffTest, AListHandedBackAtATakeQueuesTheNextRequests) {
  HandOff h;
  h.SetRoom(8);
  std::vector<message::ProducerRequest> spare;
  spare.reserve(8);
  spare.push_back(Req("stale", 9));
  const message::ProducerRequest* room = spare.data();
  EXPECT_TRUE(h.Take(std::move(spare)).empty());
  for (int64_t i = 1; i <= 3; ++i) {
    message::ProducerRequest r = Req("f", i);
    EXPECT_TRUE(h.TryPush(r));
  }
  std::vector<message::ProducerRequest> got = h.Take();
  EXPECT_EQ(got.data(), room);
  EXPECT_EQ(Offsets(got), (std::vector<int64_t>{1, 2, 3}));
  // Handed back again, it takes the requests after those.
  h.SetRoom(8);
  message::ProducerRequest r = Req("f", 4);
  EXPECT_TRUE(h.Take(std::move(got)).empty());
  EXPECT_TRUE(h.TryPush(r));
  std::vector<message::ProducerRequest> next = h.Take();
  EXPECT_EQ(next.data(), room);
  EXPECT_EQ(Offsets(next), (std::vector<int64_t>{4}));
}

}  // namespace
}  // namespace ctx
