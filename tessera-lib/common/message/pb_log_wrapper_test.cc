#include "common/message/pb_log_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basis/logp/logger.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"

namespace message {
namespace {

proto::LogContent Content(std::string key, size_t value_len, char fill = 'v') {
  return proto::LogContent{std::move(key), std::string(value_len, fill)};
}

// A record of the given contents at a fixed time, with TimeNs set.
std::shared_ptr<proto::Log> Record(std::vector<proto::LogContent> contents) {
  auto log = std::make_shared<proto::Log>();
  log->Time = 1'700'000'000'123;
  log->Contents = std::move(contents);
  log->OptionalTimeNs = proto::Log_TimeNs{456};
  return log;
}

// Every piece: the source's Time, no TimeNs, Size equal to its encoding,
// within the limit; returns the keys of all pieces in order.
std::vector<std::vector<std::string>> CheckPieces(const std::vector<std::shared_ptr<PbLogWrapper>>& pieces,
                                                  int64_t time, int64_t limit) {
  std::vector<std::vector<std::string>> keys;
  for (const auto& p : pieces) {
    EXPECT_EQ(p->PbLog()->Time, time);
    EXPECT_FALSE(p->PbLog()->OptionalTimeNs.has_value());
    EXPECT_EQ(p->Size, p->PbLog()->Size());
    EXPECT_LE(p->Size, limit);
    EXPECT_FALSE(p->UsesInlineStorage());
    std::vector<std::string> k;
    for (const auto& c : p->PbLog()->Contents) k.push_back(c.Key);
    keys.push_back(k);
  }
  return keys;
}

class SplitTest : public ::testing::Test {
 protected:
  static constexpr int64_t kLimit = 1000;
  int64_t Abandoned() const { return metric::AbandonLogContentCnt.Load() - abandoned_before_; }
  int64_t abandoned_before_ = metric::AbandonLogContentCnt.Load();
};

TEST_F(SplitTest, ThreeHalfLimitContentsBecomeThreePieces) {
  // Each content is about half the limit: two of them plus the time field
  // exceed it.
  auto src = PbLogWrapper::New(Record({Content("a", 495), Content("b", 495), Content("c", 495)}));
  src->Size = src->PbLog()->Size();
  const proto::Log before = *src->PbLog();

  auto pieces = src->SplitPbLogForReserve(kLimit);
  EXPECT_EQ(CheckPieces(pieces, before.Time, kLimit), (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(Abandoned(), 0);
  EXPECT_EQ(*src->PbLog(), before);  // the source is not changed
  // The pieces hold their own records, not the source's.
  for (const auto& p : pieces) EXPECT_NE(p->PbLog(), src->PbLog());
}

TEST_F(SplitTest, ForwardPartKeepsFirstPieceAndCountsTheRestOnce) {
  auto src = PbLogWrapper::New(Record({Content("a", 495), Content("b", 495), Content("c", 495)}));
  auto pieces = src->SplitPbLogForReserveForwardPart(kLimit);
  EXPECT_EQ(CheckPieces(pieces, 1'700'000'000'123, kLimit), (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_EQ(Abandoned(), 1);
}

TEST_F(SplitTest, PacksSmallContentsAndSkipsOversizedOnes) {
  auto src = PbLogWrapper::New(Record({Content("a", 300), Content("b", 300), Content("huge", 2000), Content("c", 300),
                                       Content("d", 300), Content("e", 300)}));
  auto pieces = src->SplitPbLogForReserve(kLimit);
  EXPECT_EQ(CheckPieces(pieces, 1'700'000'000'123, kLimit),
            (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e"}}));
  EXPECT_EQ(Abandoned(), 1);
}

TEST_F(SplitTest, OnlyOversizedContentsGiveNoPiece) {
  auto src = PbLogWrapper::New(Record({Content("a", 1500), Content("b", 5000)}));
  EXPECT_TRUE(src->SplitPbLogForReserve(kLimit).empty());
  EXPECT_EQ(Abandoned(), 2);
  EXPECT_TRUE(src->SplitPbLogForReserveForwardPart(kLimit).empty());
  EXPECT_EQ(Abandoned(), 4);
}

TEST_F(SplitTest, ContentThatFitsAloneButNotWithTheTimeFieldIsCountedWithoutEmptyPiece) {
  // A content whose own encoding is exactly the limit: within the limit on
  // its own, yet its field header and the time field push any piece over.
  proto::LogContent exact{"k", std::string(994, 'x')};
  ASSERT_EQ(exact.Size(), kLimit);

  auto alone = PbLogWrapper::New(Record({exact}));
  EXPECT_TRUE(alone->SplitPbLogForReserve(kLimit).empty());
  EXPECT_EQ(Abandoned(), 1);

  // In the middle of a record it is left out after the piece before it was
  // closed, and packing goes on after it.
  auto mixed = PbLogWrapper::New(Record({Content("a", 300), exact, Content("b", 300)}));
  auto pieces = mixed->SplitPbLogForReserve(kLimit);
  EXPECT_EQ(CheckPieces(pieces, 1'700'000'000'123, kLimit), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_EQ(Abandoned(), 2);

  // Forward part: when the first content cannot be placed, the first piece
  // is made of the contents after it.
  auto first = PbLogWrapper::New(Record({exact, Content("a", 300)}));
  EXPECT_EQ(CheckPieces(first->SplitPbLogForReserveForwardPart(kLimit), 1'700'000'000'123, kLimit),
            (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_EQ(Abandoned(), 3);
}

TEST_F(SplitTest, PiecesAreFilledUpToExactlyTheLimit) {
  // Two contents that together with the time field make exactly the limit
  // share a piece; one byte more splits them.
  auto probe = Record({});
  probe->OptionalTimeNs.reset();
  const int64_t header = probe->Size();
  auto field_len = [](const proto::LogContent& c) {
    proto::Log l;
    l.Contents.push_back(c);
    return l.Size();
  };
  proto::LogContent a{"a", std::string(400, 'a')};
  proto::LogContent b{"b", ""};
  for (size_t n = 0; n < kLimit && header + field_len(a) + field_len(b) < kLimit; ++n) b.Value.assign(n, 'b');
  ASSERT_EQ(header + field_len(a) + field_len(b), kLimit);

  auto exact = PbLogWrapper::New(Record({a, b}));
  auto pieces = exact->SplitPbLogForReserve(kLimit);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0]->Size, kLimit);

  b.Value.push_back('b');
  auto over = PbLogWrapper::New(Record({a, b}));
  EXPECT_EQ(over->SplitPbLogForReserve(kLimit).size(), 2u);
}

TEST(PbLogWrapperTest, AppendContentMoreThanSize) {
  auto w = PbLogWrapper::New();
  w->PbLog()->Time = 5;
  EXPECT_FALSE(w->AppendContentMoreThanSize(Content("a", 10), 100));
  EXPECT_EQ(w->Size, w->PbLog()->Size());
  const int64_t size = w->Size;
  EXPECT_TRUE(w->AppendContentMoreThanSize(Content("b", 100), 100));
  EXPECT_EQ(w->PbLog()->Contents.size(), 1u);  // removed again
  EXPECT_EQ(w->Size, size);                    // unchanged
}

TEST(PbLogWrapperTest, InlineStorage) {
  auto w = PbLogWrapper::NewInline(7, {"content", "line"});
  EXPECT_TRUE(w->UsesInlineStorage());
  EXPECT_TRUE(UsesInlineStorage(w.get()));
  EXPECT_EQ(w->PbLog()->Time, 7);

  // A group holding the record keeps the wrapper, and so the record, alive.
  std::weak_ptr<PbLogWrapper> weak = w;
  std::shared_ptr<proto::Log> held = w->SharedPbLog();
  w.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(held->Contents[0].Value, "line");
  held.reset();
  EXPECT_TRUE(weak.expired());

  // An inline record without contents, a separately made record and a null
  // wrapper do not use inline storage.
  auto emptied = PbLogWrapper::NewInline(1, {"k", "v"});
  emptied->PbLog()->Contents.clear();
  EXPECT_FALSE(emptied->UsesInlineStorage());
  auto separate = PbLogWrapper::New(Record({Content("a", 1)}));
  EXPECT_FALSE(separate->UsesInlineStorage());
  EXPECT_EQ(separate->SharedPbLog().get(), separate->PbLog());
  EXPECT_FALSE(UsesInlineStorage(nullptr));

  // Setting a separate record leaves inline storage.
  auto moved = PbLogWrapper::NewInline(1, {"k", "v"});
  moved->SetPbLog(nullptr);
  EXPECT_FALSE(moved->UsesInlineStorage());
  EXPECT_TRUE(moved->PbLog()->Contents.empty());
}

TEST(PbLogWrapperTest, StringAndEqual) {
  auto log = std::make_shared<proto::Log>();
  log->Time = 3;
  log->Contents.push_back({"k", "v"});
  auto a = PbLogWrapper::New(log, log->Size());
  EXPECT_EQ(a->String(), "{PbLog: " + log->String() + ", Size: " + std::to_string(log->Size()) + "}");
  EXPECT_EQ(String(nullptr), "nil");
  EXPECT_EQ(String(a.get()), a->String());

  auto b = PbLogWrapper::New(std::make_shared<proto::Log>(*log), log->Size());
  EXPECT_TRUE(a->Equal(*b));
  b->Size++;
  EXPECT_FALSE(a->Equal(*b));
  b->Size--;
  b->PbLog()->Contents[0].Value = "w";
  EXPECT_FALSE(a->Equal(*b));
}

class ReservePolicyTest : public ::testing::Test {
 protected:
  static constexpr int64_t kLimit = 1000;
  int64_t Delta(const metric::AgentMetric& m, int64_t before) const { return m.Load() - before; }

  std::shared_ptr<proto::Log> big_ = Record({Content("a", 495), Content("b", 495), Content("c", 495)});
  logp::Logger log_;
  int64_t split_before_ = metric::SplitLogCnt.Load();
  int64_t abandon_before_ = metric::AbandonLogCnt.Load();
};

TEST_F(ReservePolicyTest, RecordWithinLimitIsOnePartSharingTheRecord) {
  auto small = Record({Content("a", 10)});
  auto parts = SplitLogByReservePolicy(small, "abandon", log_, kLimit);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->SharedPbLog(), small);
  EXPECT_EQ(parts[0]->Size, small->Size());
  EXPECT_EQ(Delta(metric::SplitLogCnt, split_before_), 0);
}

TEST_F(ReservePolicyTest, PoliciesSelectAbandonFirstPieceOrAllPieces) {
  struct Case {
    std::string policy;
    size_t parts;
    int64_t abandoned;
  };
  const Case cases[] = {
      {"abandon", 0, 1}, {"reserveForward", 1, 0}, {"reserveAll", 3, 0}, {"ReserveAll", 3, 0},
      {"", 3, 0},        {"Abandon", 3, 0},
  };
  int64_t splits = 0, abandons = 0;
  for (const Case& c : cases) {
    auto parts = SplitLogByReservePolicy(big_, c.policy, log_, kLimit);
    EXPECT_EQ(parts.size(), c.parts) << c.policy;
    ++splits;
    abandons += c.abandoned;
    EXPECT_EQ(Delta(metric::SplitLogCnt, split_before_), splits) << c.policy;
    EXPECT_EQ(Delta(metric::AbandonLogCnt, abandon_before_), abandons) << c.policy;
  }
  EXPECT_TRUE(SplitLogByReservePolicy(nullptr, "reserveAll", log_, kLimit).empty());
}

// The quota a record books must follow the memory it keeps alive, whether
// its text is owned or lent from the read memory.
TEST(HeldSizeTest, OwnedAndLentTextBothCount) {
  proto::Log bare;
  bare.Contents.push_back(proto::LogContent{"content", ""});
  proto::Log owned;
  owned.Contents.push_back(proto::LogContent{"content", std::string(1000, 'v')});
  auto memory = std::make_shared<std::string>(1000, 'v');
  proto::Log lent;
  lent.Contents.push_back(proto::LogContent{"content", "", proto::LentText(memory, memory->data(), memory->size())});
  EXPECT_GE(HeldSize(owned) - HeldSize(bare), 1000);
  EXPECT_GE(HeldSize(lent) - HeldSize(bare), 1000);
}

}  // namespace
}  // namespace message
