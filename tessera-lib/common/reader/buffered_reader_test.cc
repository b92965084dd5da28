#include "common/reader/buffered_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/reader/reader_test_util.h"

namespace reader {
namespace {

using testing::FeedSource;
using End = BufferedReader::SliceEnd;

struct Cut {
  std::string bytes;
  End end;
  friend bool operator==(const Cut&, const Cut&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << "{" << c.bytes.size() << " bytes, end " << static_cast<int>(c.end) << "}";
  }
};

// The slices a reader of `size` bytes must cut `data` into: up to and with
// the next '\n' when that is within `size` bytes, else `size` bytes; the
// rest at the end of the data (with a source that tells the end of the
// data on the read after its last bytes, as a file does).
std::vector<Cut> Expected(const std::string& data, size_t size) {
  std::vector<Cut> out;
  size_t off = 0;
  while (off < data.size()) {
    const size_t nl = data.find('\n', off);
    if (nl != std::string::npos && nl + 1 - off <= size) {
      out.push_back({data.substr(off, nl + 1 - off), End::kComplete});
      off = nl + 1;
    } else if (data.size() - off >= size) {
      out.push_back({data.substr(off, size), End::kBufferFull});
      off += size;
    } else {
      out.push_back({data.substr(off), End::kError});
      off = data.size();
    }
  }
  return out;
}

// Slices until the source's end of file, with the most memory held.
std::vector<Cut> Drain(BufferedReader& r, size_t* peak_capacity) {
  std::vector<Cut> out;
  for (;;) {
    BufferedReader::Slice s = r.ReadSlice('\n');
    *peak_capacity = std::max(*peak_capacity, r.Capacity());
    if (s.end == End::kError) {
      EXPECT_TRUE(kit::Is(s.err, ErrEOF));
      if (!s.bytes.empty()) out.push_back({std::string(s.bytes), End::kError});
      return out;
    }
    out.push_back({std::string(s.bytes), s.end});
  }
}

// A backlog is read ahead in larger reads, but every slice is the one a
// buffer of the configured size cuts: no longer, at the same places, and
// a line longer than the buffer still comes in buffer-sized pieces.
TEST(BufferedReaderTest, ReadingAheadCutsTheSameSlices) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const size_t size = 16 + rng() % 200;
    std::string data;
    while (data.size() < 300 * 1024) {
      data.append(rng() % (3 * size), static_cast<char>('a' + rng() % 26));
      data += '\n';
    }
    if (rng() % 2) data.append(1 + rng() % size, 'z');  // a last line without terminator
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " size " << size);

    FeedSource src(data);
    BufferedReader r(&src, size);
    size_t peak = 0;
    const std::vector<Cut> got = Drain(r, &peak);
    const std::vector<Cut> want = Expected(data, size);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "slice " << i;
    EXPECT_EQ(peak, std::max(size, BufferedReader::kMaxReadAhead));
  }
}

// The memory read ahead goes back at the end of the file; a file that then
// grows by a little at a time is read with the configured buffer only.
TEST(BufferedReaderTest, GivesTheReadAheadBackAtTheEndOfTheFile) {
  FeedSource src(std::string(200 * 1024, 'x') + "\n");
  BufferedReader r(&src, 4096);
  size_t peak = 0;
  (void)Drain(r, &peak);
  EXPECT_EQ(peak, BufferedReader::kMaxReadAhead);

  for (int i = 0; i < 3; ++i) {
    src.Append(std::string(100, 'y') + "\n");
    BufferedReader::Slice s = r.ReadSlice('\n');
    EXPECT_EQ(s.end, End::kComplete);
    EXPECT_EQ(s.bytes.size(), 101u);
    EXPECT_EQ(r.Capacity(), 4096u);
    EXPECT_EQ(r.ReadSlice('\n').end, End::kError);  // end of file again
    EXPECT_EQ(r.Capacity(), 4096u);
  }
}

// A source known to hold a few more bytes than the buffer grows its
// read-ahead only to what they need; a source that holds more or fewer than
// it was said to is cut into the same slices, and once the known bytes are
// read a backlog is read ahead as without the bound.
TEST(BufferedReaderTest, ReadAheadBoundByTheBytesKnownToCome) {
  std::string small;  // a file of 100 lines of 101 bytes
  for (int i = 0; i < 100; ++i) small += std::string(100, static_cast<char>('a' + i % 26)) + "\n";
  const std::string big = small + std::string(200 * 1024, 'x') + "\n";
  struct Case {
    const char* name;
    const std::string& data;
    size_t expected;    // ExpectMore's bytes
    size_t most_peak;   // bound of the memory held at once
    size_t least_peak;  // and what it must at least reach
  };
  const Case cases[] = {
      // 4096 read, then the rest and one byte more: no 8192.
      {"exact", small, small.size(), small.size() - 4096 + 100 + 1, 4096},
      // Read past at the first read: the read-ahead grows as ever.
      {"fewer than the source holds", small, 100, 8192, 8192},
      {"more than the source holds", small, 1 << 20, 8192, 8192},
      {"the source grew past it", big, small.size(), BufferedReader::kMaxReadAhead, BufferedReader::kMaxReadAhead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedSource src(c.data);
    BufferedReader r(&src, 4096);
    r.ExpectMore(c.expected);
    size_t peak = 0;
    const std::vector<Cut> got = Drain(r, &peak);
    EXPECT_EQ(got, Expected(c.data, 4096));
    EXPECT_LE(peak, c.most_peak);
    EXPECT_GE(peak, c.least_peak);
  }
}

// An idle reader gives its memory back, but never while bytes are
// buffered; the next read takes it again and cuts the same slices.
TEST(BufferedReaderTest, GivesItsMemoryBackWhileIdle) {
  FeedSource src("one\ntwo\nthr");
  BufferedReader r(&src, 16);
  EXPECT_EQ(r.ReadSlice('\n').bytes, "one\n");
  r.ReleaseIdle();  // "two\nthr" buffered: kept
  EXPECT_EQ(r.Capacity(), 16u);
  EXPECT_EQ(r.ReadSlice('\n').bytes, "two\n");
  BufferedReader::Slice tail = r.ReadSlice('\n');
  EXPECT_EQ(tail.end, End::kError);
  EXPECT_EQ(tail.bytes, "thr");
  r.ReleaseIdle();
  EXPECT_EQ(r.Capacity(), 0u);
  EXPECT_EQ(r.ReadSlice('\n').end, End::kError);  // still the end of the file
  src.Append("ee\nfour\n");
  EXPECT_EQ(r.ReadSlice('\n').bytes, "ee\n");
  EXPECT_EQ(r.Capacity(), 16u);
  EXPECT_EQ(r.ReadSlice('\n').bytes, "four\n");
}

// A reader without memory that looks again at the end of its source (a
// harvester woken at an idle file) takes none for finding nothing; the read
// that brings bytes takes one slice's worth, and what it lends stays put
// while the reader reads on. Bytes known to come take memory at once.
TEST(BufferedReaderTest, ALookAtTheEndTakesNoMemoryForNothing) {
  FeedSource src("one\n");
  BufferedReader r(&src, 16);
  EXPECT_EQ(r.ReadSlice('\n').bytes, "one\n");
  EXPECT_EQ(r.ReadSlice('\n').end, End::kError);
  ASSERT_TRUE(r.ReleaseIdle());
  for (int i = 0; i < 3; ++i) {
    BufferedReader::Slice s = r.ReadSlice('\n');
    EXPECT_EQ(s.end, End::kError);
    EXPECT_TRUE(kit::Is(s.err, ErrEOF));
    EXPECT_TRUE(s.bytes.empty());
    EXPECT_EQ(r.Capacity(), 0u);
  }

  src.Append("two\nthr");
  BufferedReader::Slice two = r.ReadSlice('\n');
  EXPECT_EQ(two.bytes, "two\n");
  EXPECT_EQ(r.Capacity(), 16u);
  const proto::LentText lent = r.Lend(two.bytes);
  src.Append("ee\n" + std::string(40, 'x') + "\n");
  EXPECT_EQ(r.ReadSlice('\n').bytes, "three\n");
  BufferedReader::Slice full = r.ReadSlice('\n');
  EXPECT_EQ(full.end, End::kBufferFull);
  EXPECT_EQ(full.bytes, std::string(16, 'x'));
  EXPECT_EQ(lent.view(), "two\n");

  // A source said to hold more is read into memory straight away.
  FeedSource known("");
  BufferedReader k(&known, 16);
  k.ExpectMore(5);
  EXPECT_EQ(k.ReadSlice('\n').end, End::kError);
  EXPECT_EQ(k.Capacity(), 16u);
}

// A failure of the source after a backlog comes after every byte before
// it, in slices of at most the buffer's size, and reading goes on after it.
TEST(BufferedReaderTest, FailureAfterABacklogComesAfterItsBytes) {
  const std::string before = std::string(100 * 1024, 'a');  // no terminator at all
  FeedSource src(before);
  src.Fail(kit::Error::New("disk went away"));
  src.Append("after\n");
  BufferedReader r(&src, 4096);
  size_t got = 0;
  for (;;) {
    BufferedReader::Slice s = r.ReadSlice('\n');
    ASSERT_LE(s.bytes.size(), 4096u);
    got += s.bytes.size();
    if (s.end == End::kError) {
      EXPECT_EQ(s.err.Message(), "disk went away");
      break;
    }
    ASSERT_EQ(s.end, End::kBufferFull);
  }
  EXPECT_EQ(got, before.size());
  BufferedReader::Slice s = r.ReadSlice('\n');
  EXPECT_EQ(s.end, End::kComplete);
  EXPECT_EQ(s.bytes, "after\n");
}

}  // namespace
}  // namespace reader
