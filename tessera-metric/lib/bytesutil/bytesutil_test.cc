/*
 * Tests interning, the result caches and the byte buffer. The fixture starts the cleaner on the
 * test clock, so expiry is driven by advancing that clock or by passing a made-up time to Cleanup.
 * Tests that count entries make their own table, since the process's table is shared; the cache
 * tests count calls of the wrapped function to tell hits from misses. The buffer tests need no
 * clock and use a source that yields small pieces.
 */
#include "lib/bytesutil/bytesutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/tasks.h"
#include "lib/fasttime/fasttime_test_util.h"
#include "lib/flagutil/flagutil.h"
#include "lib/logger/logger.h"

namespace bytesutil {
namespace {

using std::chrono::seconds;

// Sets a library flag for one test.
class ScopedFlag {
 public:
  // Saves the old value as text, and the destructor sets it back even when a failed assertion
  // leaves the test early. Set returns an error, so false means success.
  ScopedFlag(std::string name, const std::string& value) : name_(std::move(name)) {
    kit::FlagSet& fs = flagutil::CommandLine();
    old_ = fs.Lookup(name_)->value->String();
    EXPECT_FALSE(fs.Set(name_, value));
  }
  ~ScopedFlag() { EXPECT_FALSE(flagutil::CommandLine().Set(name_, old_)); }

 private:
  std::string name_, old_;
};

class BytesutilTest : public testing::Test {
 protected:
  // Runs before each test, but the first call alone takes effect, so one cleaner serves them all.
  void SetUp() override { Init(fasttime::TestClock()); }
};

TEST_F(BytesutilTest, InternStoresUpToTheLengthLimit) {
  InternTable t;
  EXPECT_EQ(t.Intern("abc"), "abc");
  EXPECT_EQ(t.Intern("abc"), "abc");
  // The sum is checked because a text may be in either map, depending on when it migrated.
  EXPECT_EQ(t.ReadonlySize() + t.MutableSize(), 1u);
  EXPECT_EQ(t.Intern(std::string(501, 'x')), std::string(501, 'x'));
  EXPECT_EQ(t.ReadonlySize() + t.MutableSize(), 1u) << "501 bytes bypass the table";
  t.Intern(std::string(500, 'x'));
  EXPECT_EQ(t.ReadonlySize() + t.MutableSize(), 2u);
  EXPECT_EQ(t.Intern(""), "");
  {
    ScopedFlag off("internStringDisableCache", "true");
    t.Intern("def");
    EXPECT_EQ(t.ReadonlySize() + t.MutableSize(), 3u) << "the empty text counts; def bypasses";
  }
}

TEST_F(BytesutilTest, InternMigratesAfterMoreLockedReadsThanPublished) {
  InternTable t;
  t.Intern("a");  // 1 locked read > 0 published entries: migrates at once
  EXPECT_EQ(t.ReadonlySize(), 1u);
  EXPECT_EQ(t.MutableSize(), 0u);
  t.Intern("b");  // 1 locked read, not more than 1 entry
  EXPECT_EQ(t.ReadonlySize(), 1u);
  EXPECT_EQ(t.MutableSize(), 1u);
  EXPECT_EQ(t.Intern("a"), "a") << "a published hit takes no lock and counts nothing";
  t.Intern("b");  // the second locked read migrates
  EXPECT_EQ(t.ReadonlySize(), 2u);
  EXPECT_EQ(t.MutableSize(), 0u);
}

TEST_F(BytesutilTest, InternEntriesExpireAndAreStoredAnew) {
  InternTable t;
  // Interning migrates at once into the empty table, so the deadline is now + 360 with the default
  // expiry. Cleanup keeps the entry at 359 and drops it at 360.
  const uint64_t now = fasttime::UnixTimestamp();
  t.Intern("gone");
  ASSERT_EQ(t.ReadonlySize(), 1u);
  t.Cleanup(now + 359);
  EXPECT_EQ(t.ReadonlySize(), 1u);
  t.Cleanup(now + 360);
  EXPECT_EQ(t.ReadonlySize(), 0u);
  EXPECT_EQ(t.Intern("gone"), "gone");
  // An expired text is stored again like a new one.
  EXPECT_EQ(t.ReadonlySize() + t.MutableSize(), 1u);
}

TEST_F(BytesutilTest, TheCleanerTaskDropsExpiredEntries) {
  InternTable& t = DefaultInternTable();
  InternString("cleaned-by-the-task");
  ASSERT_GE(t.ReadonlySize(), 1u);
  // Expiry 360 s, cleaner period 180-198 s: by 800 s a run has seen it due.
  for (int i = 0; i < 800; i++) fasttime::Advance(seconds(1));
  // The cleaner runs on its own task, so its effect is awaited in real time, with a limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (t.ReadonlySize() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(t.ReadonlySize(), 0u);
}

TEST_F(BytesutilTest, MatcherRemembersAndExpires) {
  int calls = 0;
  FastStringMatcher m([&calls](std::string_view s) {
    calls++;
    return s.starts_with("a");
  });
  EXPECT_TRUE(m.Match("abc"));
  EXPECT_TRUE(m.Match("abc"));
  EXPECT_FALSE(m.Match("xyz"));
  // One call each for "abc" and "xyz"; the repeated "abc" was a hit.
  EXPECT_EQ(calls, 2);
  // Unused for more than the expiry; the next miss after 61 s cleans up.
  fasttime::Advance(seconds(362));
  // The third call. The new entry is stored before the cleanup runs, and both older ones, unused
  // for 362 s against an expiry of 360, go; one is left.
  EXPECT_TRUE(m.Match("another"));
  EXPECT_EQ(m.size(), 1u);
  // Dropped above, so the predicate runs a fourth time.
  EXPECT_TRUE(m.Match("abc"));
  EXPECT_EQ(calls, 4);
  {
    ScopedFlag off("internStringDisableCache", "true");
    m.Match("abc");
    m.Match("abc");
    EXPECT_EQ(calls, 6) << "bypassed: the predicate runs every time";
  }
}

TEST_F(BytesutilTest, RecentlyUsedEntriesSurviveTheCleanup) {
  int calls = 0;
  FastStringMatcher m([&calls](std::string_view) { return ++calls > 0; });
  m.Match("kept");
  for (int i = 0; i < 40; i++) {  // used every 10 s for 400 s
    // A hit updates the access time when it is more than 10 s old, so 11 s is the shortest whole
    // step at which every hit does. The 40 steps add up to 440 s, past the expiry of 360.
    fasttime::Advance(seconds(11));
    m.Match("kept");
  }
  m.Match("miss");  // a cleanup runs here
  m.Match("kept");
  // One call for "kept" and one for "miss": the last lookup was still a hit after the cleanup.
  EXPECT_EQ(calls, 2);
}

TEST_F(BytesutilTest, TransformerReturnsCopies) {
  int calls = 0;
  FastStringTransformer same([&calls](std::string_view s) {
    calls++;
    return std::string(s);
  });
  const std::string in = "a long enough text not to fit in place";
  std::string out = same.Transform(in);
  EXPECT_EQ(out, in);
  EXPECT_NE(out.data(), in.data());
  EXPECT_EQ(same.Transform(in), in);
  // The second call returned the stored result.
  EXPECT_EQ(calls, 1);
  FastStringTransformer lower([](std::string_view s) {
    std::string r(s);
    // tolower is defined for unsigned char values and EOF, hence the inner cast.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
  });
  EXPECT_EQ(lower.Transform("AbC"), "abc");
}

TEST_F(BytesutilTest, CachesAreSafeFromManyTasks) {
  FastStringMatcher m([](std::string_view s) { return s.size() % 2 == 0; });
  FastStringTransformer tr([](std::string_view s) { return std::string(s) + "!"; });
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 8; i++) {
    tasks.push_back(kit::Go("test/caches", [&m, &tr, i] {
      for (int j = 0; j < 2000; j++) {
        // All tasks draw on the same 300 texts, so they meet on the same entries.
        const std::string s = "text-" + std::to_string((i * 7 + j) % 300);
        EXPECT_EQ(InternString(s), s);
        EXPECT_EQ(m.Match(s), s.size() % 2 == 0);
        EXPECT_EQ(tr.Transform(s), s + "!");
      }
    }));
  }
  for (int i = 0; i < 5; i++) {
    fasttime::Advance(seconds(100));
    // A time 1000 s ahead makes all published entries due while the tasks still use them. Their
    // checks must hold all the same, as Intern returns copies.
    DefaultInternTable().Cleanup(fasttime::UnixTimestamp() + 1000);
  }
  for (const kit::Task& t : tasks) t.Join();
}

// Yields its content in pieces of at most `chunk` bytes.
class ChunkSource final : public Source {
 public:
  ChunkSource(std::string data, size_t chunk, kit::Error fail = {})
      : data_(std::move(data)), chunk_(chunk), fail_(fail) {}
  ReadResult Read(std::span<char> dst) override {
    ReadResult r;
    r.n = std::min({dst.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, r.n, dst.data());
    pos_ += r.n;
    // The end comes together with the last bytes, as eof or as the given error but not both.
    if (pos_ == data_.size()) {
      r.eof = !fail_;
      r.err = fail_;
    }
    return r;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  kit::Error fail_;
};

TEST(ByteBufferTest, ReadFrom) {
  std::string data(10000, '\0');
  // A repeating alphabet shows lost or swapped pieces, as 3000 is no multiple of 26.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  ByteBuffer bb;
  ChunkSource src(data, 3000);
  ReadResult r = bb.ReadFrom(src);
  EXPECT_EQ(r.n, 10000u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(bb.B.begin(), bb.B.end()), data);

  // Yields two bytes, then two more with the error; all four must be appended behind the earlier
  // 10000.
  ChunkSource more("tail", 2, kit::Errorf("broken pipe"));
  r = bb.ReadFrom(more);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err.Message(), "broken pipe");
  EXPECT_EQ(bb.B.size(), 10004u);
  bb.Reset();
  EXPECT_TRUE(bb.B.empty());
}

TEST(ByteBufferTest, ReaderAndReadAt) {
  ByteBuffer bb;
  EXPECT_EQ(bb.Write("hello"), 5u);
  std::unique_ptr<ReadCloser> rd = bb.NewReader();
  char buf[10];
  ReadResult r = rd->Read(buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  // Reading on at the end gives no bytes and eof again.
  r = rd->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(rd->Path(), bb.Path());
  EXPECT_EQ(bb.Path(), fmt::format("ByteBuffer/{}/mem", static_cast<const void*>(&bb)));
  EXPECT_TRUE(bb.Path().starts_with("ByteBuffer/0x"));
  rd->MustClose();

  char two[2];
  // Ends exactly at the buffer's last byte, which is no fault.
  bb.MustReadAt(two, 3);
  EXPECT_EQ(std::string_view(two, 2), "lo");
  // Silences the log for the expected faults; the earlier writer is put back at the end.
  logger::Writer prev = logger::SetWriter([](std::string_view) {});
  struct Case {
    int64_t offset;
    size_t want;
    std::string msg;
  } cases[] = {
      {-1, 2, "BUG: cannot read at negative offset=-1"},
      {6, 2, "BUG: too big offset=6; cannot exceed len(bb.B)=5"},
      {4, 2, "BUG: EOF occurred after reading 1 bytes out of 2 bytes at offset 4"},
  };
  for (const Case& c : cases) {
    try {
      bb.MustReadAt(std::span<char>(two, c.want), c.offset);
      // Reached if no fault was raised.
      ADD_FAILURE() << c.offset;
    } catch (const logger::PanicError& e) {
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
  }
  logger::SetWriter(prev);
}

}  // namespace
}  // namespace bytesutil
