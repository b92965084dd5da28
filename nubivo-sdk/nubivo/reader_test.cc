/*
 * Runs the length and seek helpers against small readers that differ in what they offer: seeking,
 * a known length, or neither. The wrapper is tried over each of them and over no reader at all,
 * which must act like one that offers nothing.
 */
#include "nubivo-sdk/nubivo/reader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nubivo {
namespace {

// A 25-byte seekable stream.
class Stream : public base::Body, public Seeker {
 public:
  kit::Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min<size_t>(out.size(), 25 - pos);
    std::memset(out.data(), 'x', n);
    pos += n;
    return n;
  }
  kit::Result<int64_t> Seek(int64_t off, Whence w) override {
    // Only seeks to the end fail, so the length computation gets past its first seek and stops at
    // the second.
    if (fail_end && w == Whence::End) return kit::Error::New("seek failed");
    pos = (w == Whence::Start ? 0 : w == Whence::Current ? pos : 25) + off;
    return pos;
  }
  int64_t pos = 0;
  bool fail_end = false;
};

class Plain : public base::Body {
 public:
  kit::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

class Sized : public base::Body, public Lener {
 public:
  kit::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  int64_t Len() const override { return 7; }
};

TEST(ReaderTest, SeekerLenKeepsPosition) {
  Stream s;
  s.pos = 10;
  // 25 bytes less the position 10 leaves 15; the next check shows that the position was put back.
  EXPECT_EQ(*SeekerLen(s), 15);
  EXPECT_EQ(s.pos, 10);
  s.fail_end = true;
  auto r = SeekerLen(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "seek failed");
}

TEST(ReaderTest, WrapperLengths) {
  struct Case {
    std::shared_ptr<base::Body> inner;
    int64_t want_len;
    bool seeker;
  } cases[] = {
      {std::make_shared<Plain>(), -1, false},
      {std::make_shared<Sized>(), 7, false},
      {std::make_shared<Stream>(), 25, true},
      {nullptr, -1, false},
  };
  for (const auto& c : cases) {
    ReaderSeekerCloser r(c.inner);
    EXPECT_EQ(*r.GetLen(), c.want_len);
    // For Stream this second length is 25 again only because GetLen restored the position to 0.
    EXPECT_EQ(*SeekerLen(r), c.want_len);
    EXPECT_EQ(r.IsSeeker(), c.seeker);
    // None of the inner readers is a Closer, so closing has nothing to do and gives no error.
    EXPECT_FALSE(r.Close());
    if (!c.seeker) {
      EXPECT_EQ(*r.Seek(5, Whence::Start), 0);
    }
  }
  ReaderSeekerCloser none(nullptr);
  char buf[4];
  EXPECT_EQ(*none.Read(buf), 0u);
}

}  // namespace
}  // namespace nubivo
