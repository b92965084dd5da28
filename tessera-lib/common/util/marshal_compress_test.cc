/*
 * Checks put_logs bodies and the buffer pool behind them, taking a body as right only when it
 * equals the list's own Marshal output or when the LZ4 library restores that output from it. The
 * helpers build a well-compressing list and a nearly random one, encode lists and decompress
 * blocks. The tests then move from the literal-only block through CompressBlock and whole bodies
 * to pooled buffers and concurrent callers. The default pool is shared by the whole process, so
 * tests that count its idle buffers drain it first.
 */
#include "common/util/marshal_compress.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace util {
namespace {

using Bytes = std::vector<uint8_t>;

// The seed alone decides the bytes, so a failing case repeats exactly and two calls with the same
// arguments give equal data. Each byte is the low eight bits of one generator output.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Decompresses one LZ4 block whose raw length is known; fails the test on
// a malformed block.
Bytes Decompress(std::span<const uint8_t> block, int64_t raw_length) {
  Bytes out(static_cast<size_t>(raw_length));
  // LZ4 returns the number of bytes it decoded, or a negative number for a malformed block, and
  // stops at the given capacity. Comparing with raw_length therefore catches blocks that are
  // broken, too short or too long in one check.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(raw_length));
  EXPECT_EQ(n, raw_length) << "block does not decompress to the raw length";
  return out;
}

// Gives the reference encoding that bodies are compared with. A failed Marshal is recorded as a
// test failure and yields an empty vector, so the failed result is not dereferenced.
Bytes Encode(const proto::LogGroupList& list) {
  auto r = list.Marshal();
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

// Builds a group whose records differ only in time, number and level, which is what lets the
// compression tests expect a large saving. The first record and every third after it (i = 0, 3, 6,
// ...) is WARN, the others INFO.
std::shared_ptr<proto::LogGroup> Group(int logs, const std::string& text) {
  auto g = std::make_shared<proto::LogGroup>();
  g->Source = "10.0.0.1";
  g->FileName = "/var/log/app.log";
  for (int i = 0; i < logs; ++i) {
    auto l = std::make_shared<proto::Log>();
    l->Time = 1700000000000 + i;
    l->Contents.push_back({"content", text + " #" + std::to_string(i)});
    l->Contents.push_back({"level", i % 3 ? "INFO" : "WARN"});
    g->Logs.push_back(l);
  }
  return g;
}

// The two groups differ widely in size (200 records against 3). The group-size cases rely on this:
// swapping the two sizes must give values that are wrong for both groups.
proto::LogGroupList TextList() {
  proto::LogGroupList list;
  list.LogGroups = {Group(200, "GET /index.html 200 user=alice"), Group(3, "x")};
  return list;
}

// A list whose encoding is almost all random bytes, so it does not shrink.
proto::LogGroupList RandomList(size_t value_bytes) {
  proto::LogGroupList list;
  auto g = std::make_shared<proto::LogGroup>();
  auto l = std::make_shared<proto::Log>();
  Bytes r = RandomBytes(value_bytes, 11);
  l->Contents.push_back({"v", std::string(r.begin(), r.end())});
  g->Logs.push_back(l);
  list.LogGroups.push_back(g);
  return list;
}

// Take without a capacity hands out whatever is idle, and a result without storage means the pool
// is empty. Each buffer taken is a temporary that is freed rather than put back, so the loop
// shrinks the pool until it ends.
void DrainDefaultPool() {
  while (MarshalBufPool::Default().Take().has_storage()) {
  }
}

// ---------------------------------------------------------------------------
// The literal-only block.

TEST(CopyIncompressibleTest, TokenAndLengthBytes) {
  struct Case {
    size_t n;
    Bytes head;
  };
  // The token's high four bits hold the literal length up to 14. The value 15 means that length
  // bytes follow, which are added until one is below 255. So 269 = 15 + 254 needs the one byte FE,
  // 270 = 15 + 255 + 0 needs a closing zero byte, and 300 = 15 + 255 + 30 ends in 1E.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {10, {0xA0}},
      {14, {0xE0}},
      {15, {0xF0, 0x00}},
      {269, {0xF0, 0xFE}},
      {270, {0xF0, 0xFF, 0x00}},
      {300, {0xF0, 0xFF, 0x1E}},
  };
  for (const auto& c : cases) {
    Bytes data = RandomBytes(c.n, static_cast<uint32_t>(c.n));
    // The destination is larger than the block, so the returned length matters: for 300 bytes it
    // holds 300 + 1 + 16 = 317, while the block takes 1 + 2 + 300 = 303.
    Bytes dst(static_cast<size_t>(CompressBufferSize(static_cast<int64_t>(c.n))), 0xEE);
    auto w = CopyIncompressible(data, dst);
    ASSERT_TRUE(w.ok()) << c.n;
    ASSERT_EQ(*w, static_cast<int64_t>(c.head.size() + c.n)) << c.n;
    EXPECT_EQ(*w, LiteralBlockSize(static_cast<int64_t>(c.n)));
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<long>(c.head.size())), c.head) << c.n;
    EXPECT_EQ(Bytes(dst.begin() + static_cast<long>(c.head.size()), dst.begin() + *w), data) << c.n;
    EXPECT_EQ(Decompress(std::span(dst.data(), static_cast<size_t>(*w)), static_cast<int64_t>(c.n)), data);
  }
}

TEST(CopyIncompressibleTest, OneMebibyte) {
  const size_t n = 1 << 20;
  Bytes data = RandomBytes(n, 1);
  Bytes dst(static_cast<size_t>(CompressBufferSize(n)));
  auto w = CopyIncompressible(data, dst);
  ASSERT_TRUE(w.ok());
  // The length beyond the token's 15 is 1048576 - 15 = 1048561 = 4112 * 255 + 1. That makes one
  // token, 4112 bytes of FF and a last byte 01, so the data starts at offset 4114.
  ASSERT_EQ(*w, static_cast<int64_t>(1 + 4112 + 1 + n));
  EXPECT_EQ(dst[0], 0xF0);
  for (size_t i = 1; i <= 4112; ++i) ASSERT_EQ(dst[i], 0xFF) << i;
  EXPECT_EQ(dst[4113], 0x01);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.begin() + 4114));
}

TEST(CopyIncompressibleTest, ShortDestinationIsAnError) {
  Bytes data(300, 'a');
  // The block needs 303 bytes and gets 302. The fill value still standing in the first byte shows
  // that the size is checked before the token is written.
  Bytes dst(static_cast<size_t>(LiteralBlockSize(300) - 1), 0xEE);
  EXPECT_FALSE(CopyIncompressible(data, dst).ok());
  EXPECT_EQ(dst[0], 0xEE);
}

// ---------------------------------------------------------------------------
// Block compression.

TEST(CompressBlockTest, DataThatDoesNotShrinkBecomesTheLiteralBlock) {
  // Inputs of 1 and 12 bytes are too short for LZ4 to place a match in, and the longer ones are
  // random, so none of them can gain from compression.
  for (size_t n : {size_t{1}, size_t{12}, size_t{1000}, size_t{1} << 20}) {
    Bytes data = RandomBytes(n, 5);
    Bytes block(static_cast<size_t>(CompressBufferSize(static_cast<int64_t>(n))));
    auto w = CompressBlock(data, block);
    ASSERT_TRUE(w.ok());
    Bytes literal(block.size());
    // The expected block is built in a buffer of the same worst-case size, so the copy has room
    // and its result can be dereferenced directly.
    ASSERT_EQ(*w, *CopyIncompressible(data, literal)) << n;
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + *w, literal.begin())) << n;
  }
}

TEST(CompressBlockTest, CompressibleDataShrinksAndRoundTrips) {
  std::string text;
  while (text.size() < 100000) text += "2024-05-01 12:00:00 INFO request served in 3ms path=/api/v1/items\n";
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Bytes block(static_cast<size_t>(CompressBufferSize(static_cast<int64_t>(text.size()))));
  auto w = CompressBlock(data, block);
  ASSERT_TRUE(w.ok());
  // The text is one line repeated, so nearly all of it becomes back references. A limit of a tenth
  // leaves wide room for differences in the compressor while still ruling out the literal-only
  // block.
  EXPECT_LT(*w, static_cast<int64_t>(text.size()) / 10);
  Bytes back = Decompress(std::span(block.data(), static_cast<size_t>(*w)), static_cast<int64_t>(text.size()));
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
}

// ---------------------------------------------------------------------------
// Bodies.

TEST(MarshalCompressBufTest, AbsentList) {
  MarshalBufResult r = MarshalCompressBuf(nullptr, "lz4");
  EXPECT_EQ(r.raw_length, MarshalFailCode);
  // Checks the number as well as the constant, so changing the constant's value fails here.
  EXPECT_EQ(r.raw_length, -13);
  EXPECT_EQ(r.err.Message(), "nil log group list");
  EXPECT_FALSE(r.body.has_storage());
}

TEST(MarshalCompressBufTest, Lz4BodyDecompressesToTheEncodingInAnyLetterCase) {
  const proto::LogGroupList list = TextList();
  const Bytes encoding = Encode(list);
  for (const char* type : {"lz4", "LZ4", "Lz4"}) {
    MarshalBufResult r = MarshalCompressBuf(&list, type);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.raw_length, static_cast<int64_t>(encoding.size()));
    // A round trip alone would also succeed with the literal-only block; the size limit shows that
    // the data was really compressed.
    EXPECT_LT(r.body.size(), encoding.size() / 2) << type;
    EXPECT_EQ(Decompress(r.body.span(), r.raw_length), encoding) << type;

    MarshalResult fresh = MarshalCompress(list, type);
    ASSERT_FALSE(fresh.err);
    EXPECT_EQ(fresh.raw_length, r.raw_length);
    // The pooled body must be compared before it is released, because the move below takes its
    // storage away.
    EXPECT_EQ(fresh.body, Bytes(r.body.span().begin(), r.body.span().end()));
    ReleaseMarshalBuf(std::move(r.body));
  }
}

TEST(MarshalCompressBufTest, KeptGroupSizesGiveTheSameBodyAndWrongOnesAreNotTrusted) {
  const proto::LogGroupList list = TextList();
  const Bytes encoding = Encode(list);
  // Holds one encoded size per group, in list order. The swapped case keeps the sum of the sizes
  // unchanged, so a check of the total alone cannot notice it, and the body must still be right.
  std::vector<int64_t> exact;
  list.SizeWithGroups(&exact);
  // Each case: the group sizes handed in. Every one must give the encoding
  // itself, exact sizes straight away and the others after measuring.
  const std::vector<std::pair<const char*, std::vector<int64_t>>> cases = {
      {"exact", exact},
      {"one too large", {exact[0] + 1, exact[1]}},
      {"one too small", {exact[0], exact[1] - 1}},
      {"swapped", {exact[1], exact[0]}},
      {"negative", {-5, exact[1]}},
      {"too few", {exact[0]}},
      {"none", {}},
  };
  for (const auto& [name, sizes] : cases) {
    for (const char* type : {"none", "lz4"}) {
      MarshalBufResult r = MarshalCompressBuf(&list, type, sizes);
      ASSERT_FALSE(r.err) << name << " " << r.err.Message();
      ASSERT_EQ(r.raw_length, static_cast<int64_t>(encoding.size())) << name;
      const Bytes body(r.body.span().begin(), r.body.span().end());
      EXPECT_EQ(std::string(type) == "lz4" ? Decompress(body, r.raw_length) : body, encoding) << name << " " << type;
      ReleaseMarshalBuf(std::move(r.body));
    }
  }
  // Group sizes do not stand in for a list: a null list is still the marshal failure.
  EXPECT_EQ(MarshalCompressBuf(nullptr, "lz4", exact).raw_length, MarshalFailCode);
}

TEST(MarshalCompressBufTest, OtherTypesSendTheEncodingUnchanged) {
  const proto::LogGroupList list = TextList();
  const Bytes encoding = Encode(list);
  // Unknown names and the empty string are not errors. The name "lz44" makes sure the whole type
  // is compared and not just its first three letters.
  for (const char* type : {"none", "NONE", "", "snappy", "lz44"}) {
    MarshalBufResult r = MarshalCompressBuf(&list, type);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.raw_length, static_cast<int64_t>(encoding.size()));
    EXPECT_EQ(Bytes(r.body.span().begin(), r.body.span().end()), encoding) << type;
    ReleaseMarshalBuf(std::move(r.body));

    MarshalResult fresh = MarshalCompress(list, type);
    ASSERT_FALSE(fresh.err);
    EXPECT_EQ(fresh.raw_length, static_cast<int64_t>(encoding.size()));
    EXPECT_EQ(fresh.body, encoding) << type;
  }
}

TEST(MarshalCompressBufTest, EncodingThatDoesNotShrinkIsSentAsTheLiteralBlock) {
  const proto::LogGroupList list = RandomList(1 << 20);
  const Bytes encoding = Encode(list);
  Bytes literal(static_cast<size_t>(CompressBufferSize(static_cast<int64_t>(encoding.size()))));
  // The copy runs before resize takes effect, so it writes into the full worst-case buffer, which
  // is then cut to the length returned.
  literal.resize(static_cast<size_t>(*CopyIncompressible(encoding, literal)));

  MarshalBufResult r = MarshalCompressBuf(&list, "lz4");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.raw_length, static_cast<int64_t>(encoding.size()));
  EXPECT_EQ(Bytes(r.body.span().begin(), r.body.span().end()), literal);
  EXPECT_EQ(Decompress(r.body.span(), r.raw_length), encoding);
  ReleaseMarshalBuf(std::move(r.body));

  MarshalResult fresh = MarshalCompress(list, "lz4");
  EXPECT_EQ(fresh.body, literal);
}

// An empty list is a success with raw length 0, distinct from the negative failure codes. As LZ4
// it still needs a block, the single token 00 for zero literals, while the plain body has no bytes
// at all.
TEST(MarshalCompressBufTest, EmptyList) {
  proto::LogGroupList empty;
  MarshalBufResult r = MarshalCompressBuf(&empty, "lz4");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.raw_length, 0);
  EXPECT_EQ(Bytes(r.body.span().begin(), r.body.span().end()), Bytes{0x00});
  EXPECT_TRUE(Decompress(r.body.span(), 0).empty());
  ReleaseMarshalBuf(std::move(r.body));

  MarshalBufResult plain = MarshalCompressBuf(&empty, "none");
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.raw_length, 0);
  EXPECT_TRUE(plain.body.empty());
}

// ---------------------------------------------------------------------------
// Pooled buffers.

TEST(MarshalBufPoolTest, ReusesLargeEnoughBuffersAndDropsSmallOnes) {
  DrainDefaultPool();
  // Capacity 1000 and size 10 are set apart on purpose: the request for 500 below can only be met
  // if the pool judges by capacity, and the buffer must come back with size 0.
  MarshalBuf a(1000);
  a.resize(10);
  const uint8_t* storage = a.data();
  ReleaseMarshalBuf(std::move(a));
  EXPECT_EQ(MarshalBufPool::Default().idle(), 1u);

  MarshalBuf b = GetMarshalBuf(500);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 1000u);
  PutMarshalBuf(std::move(b));

  MarshalBuf c = GetMarshalBuf(2000);
  EXPECT_NE(c.data(), nullptr);
  EXPECT_EQ(c.capacity(), 2000u);
  EXPECT_EQ(MarshalBufPool::Default().idle(), 0u);  // the small one was dropped

  ReleaseMarshalBuf(MarshalBuf());  // no storage: ignored
  EXPECT_EQ(MarshalBufPool::Default().idle(), 0u);
}

TEST(MarshalBufPoolTest, TakesALargeEnoughBufferBeforeDroppingOne) {
  // A pool of its own keeps the default pool out of the counts. The 10-byte buffer is put in last,
  // yet Take(500) must find the 1000-byte one and leave the small one idle. The next Take(500)
  // finds nothing that fits, drops the small one and returns no storage, since Take does not
  // allocate.
  MarshalBufPool pool;
  MarshalBuf large(1000);
  const uint8_t* large_storage = large.data();
  pool.Put(std::move(large));
  pool.Put(MarshalBuf(10));
  MarshalBuf got = pool.Take(500);
  EXPECT_EQ(got.data(), large_storage);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_FALSE(pool.Take(500).has_storage());  // drops the small one
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(MarshalCompressBufTest, SteadyStateReusesPooledBuffers) {
  DrainDefaultPool();
  const proto::LogGroupList list = TextList();
  // Collects the storage address of each round's body; a new address after the second would mean
  // that released buffers are not reused. Starting from a drained pool keeps buffers of earlier
  // tests from adding addresses or idle counts.
  std::set<const uint8_t*> seen;
  for (int round = 0; round < 20; ++round) {
    MarshalBufResult r = MarshalCompressBuf(&list, "lz4");
    ASSERT_FALSE(r.err);
    seen.insert(r.body.data());
    ReleaseMarshalBuf(std::move(r.body));
  }
  // The encoding's buffer and the body's buffer take turns; no batch after
  // the first needs a new one.
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(MarshalBufPool::Default().idle(), 2u);
}

TEST(MarshalBufPoolTest, KeepsAtMostItsLimit) {
  MarshalBufPool pool(2);
  // With a limit of 2, three of the five buffers are dropped on Put, so two takes succeed and the
  // third finds the pool empty.
  for (int i = 0; i < 5; ++i) pool.Put(MarshalBuf(16));
  EXPECT_EQ(pool.idle(), 2u);
  EXPECT_TRUE(pool.Take().has_storage());
  EXPECT_TRUE(pool.Take().has_storage());
  EXPECT_FALSE(pool.Take().has_storage());
}

TEST(MarshalBufTest, ResizeStaysWithinCapacityAndMovesEmptyTheSource) {
  MarshalBuf a(8);
  // A size above the capacity is cut to it, here 100 to 8, without growing the buffer. The move
  // then carries the size along and leaves the source with neither storage nor capacity.
  a.resize(100);
  EXPECT_EQ(a.size(), 8u);
  MarshalBuf b = std::move(a);
  EXPECT_FALSE(a.has_storage());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_FALSE(MarshalBuf(0).has_storage());
}

TEST(MarshalWithSizeTest, WrongSizeIsAnErrorAndTheBufferGoesBack) {
  const proto::LogGroupList list = TextList();
  const int64_t size = list.Size();
  // One byte too many leaves the buffer unfilled, and one too few leaves no room for the encoding;
  // both must fail. After the drain, an idle count of 1 shows that the buffer taken for the
  // attempt was put back.
  for (int64_t wrong : {size + 1, size - 1}) {
    DrainDefaultPool();
    MarshalSizedResult r = MarshalLogGroupListWithSize(list, wrong);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Message().starts_with("marshal log group list with size " + std::to_string(wrong) + ": "))
        << r.err.Message();
    EXPECT_FALSE(r.buf.has_storage());
    EXPECT_EQ(r.written, 0);
    EXPECT_EQ(MarshalBufPool::Default().idle(), 1u);
  }
  MarshalSizedResult ok = MarshalLogGroupListWithSize(list, size);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.written, size);
  EXPECT_EQ(Bytes(ok.buf.span().begin(), ok.buf.span().end()), Encode(list));
  PutMarshalBuf(std::move(ok.buf));
}

TEST(MarshalCompressBufTest, ConcurrentCallersGetIndependentBodies) {
  // Each thread encodes its own list, and the lists and reference encodings are complete before
  // the first thread starts, so they are only read from then on.
  std::vector<proto::LogGroupList> lists;
  std::vector<Bytes> encodings;
  for (int i = 0; i < 4; ++i) {
    proto::LogGroupList l;
    l.LogGroups.push_back(Group(20 + i * 7, "worker " + std::to_string(i)));
    encodings.push_back(Encode(l));
    lists.push_back(std::move(l));
  }
  std::vector<std::thread> threads;
  // Each thread writes just its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> failures(lists.size(), 0);
  for (size_t t = 0; t < lists.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Odd rounds compress and even rounds do not, so buffers holding raw and compressed bytes
        // pass between the threads through the shared pool. A buffer given to two callers at once
        // would show up as a body that differs from its encoding.
        MarshalBufResult r = MarshalCompressBuf(&lists[t], round % 2 ? "lz4" : "none");
        Bytes raw(encodings[t].size());
        bool good = !r.err;
        if (good && round % 2) {
          good = LZ4_decompress_safe(reinterpret_cast<const char*>(r.body.data()), reinterpret_cast<char*>(raw.data()),
                                     static_cast<int>(r.body.size()),
                                     static_cast<int>(raw.size())) == static_cast<int>(raw.size());
        } else if (good) {
          raw.assign(r.body.span().begin(), r.body.span().end());
        }
        if (!good || raw != encodings[t]) ++failures[t];
        ReleaseMarshalBuf(std::move(r.body));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < lists.size(); ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace util
