#include "common/reader/buffer/buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "brisa/io.h"

namespace readerbuffer {
namespace {

std::string ReadN(Buffer& b, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  EXPECT_FALSE(b.Read(out.data(), n, &got));
  out.resize(got);
  return out;
}

TEST(ReaderBufferTest, WritesAndReadsInOrder) {
  Buffer b;
  EXPECT_EQ(b.Write("hello "), 6u);
  EXPECT_EQ(b.Write("world"), 5u);
  EXPECT_EQ(b.Len(), 11u);
  EXPECT_EQ(ReadN(b, 6), "hello ");
  EXPECT_EQ(b.Bytes(), "world");
  EXPECT_EQ(b.String(), "world");
  char c = 0;
  EXPECT_FALSE(b.ReadByte(&c));
  EXPECT_EQ(c, 'w');
  EXPECT_EQ(ReadN(b, 100), "orld");
}

TEST(ReaderBufferTest, EmptyBufferAnswersEndOfFileAndStartsAgainAtTheFront) {
  Buffer b;
  b.Write("abc");
  EXPECT_EQ(ReadN(b, 3), "abc");
  char tmp[4];
  size_t got = 7;
  EXPECT_FALSE(b.Read(tmp, 0, &got));  // an empty target is no error
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(kit::Is(b.Read(tmp, 4, &got), brisa::ErrEOF));
  char c;
  EXPECT_TRUE(kit::Is(b.ReadByte(&c), brisa::ErrEOF));
  // The memory is reused from the front.
  size_t cap = b.Cap();
  b.Write("xyz");
  EXPECT_EQ(b.Cap(), cap);
  EXPECT_EQ(b.Available(), cap - 3);
}

TEST(ReaderBufferTest, UnreadByteOnlyAfterASuccessfulRead) {
  Buffer b;
  b.Write("abcdef");
  EXPECT_TRUE(b.UnreadByte(1));  // last operation was a write
  EXPECT_EQ(ReadN(b, 4), "abcd");
  EXPECT_FALSE(b.UnreadByte(2));
  EXPECT_EQ(b.Bytes(), "cdef");
  EXPECT_FALSE(b.UnreadByte(10));  // more than was read: nothing moves
  EXPECT_EQ(b.Bytes(), "cdef");
  b.Write("g");
  EXPECT_TRUE(b.UnreadByte(1));
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_TRUE(b.UnreadByte(1));
}

TEST(ReaderBufferTest, GrowsBySlidingBeforeAllocating) {
  Buffer b;
  b.Write("a");
  EXPECT_EQ(b.Cap(), 64u);  // a small first write gets 64 bytes
  b.Write(std::string(63, 'b'));
  EXPECT_EQ(b.Cap(), 64u);
  // 60 bytes read: 4 pending; 20 more fit once the pending bytes slide.
  EXPECT_EQ(ReadN(b, 60).size(), 60u);
  b.Write(std::string(20, 'c'));
  EXPECT_EQ(b.Cap(), 64u);
  EXPECT_EQ(b.Bytes(), std::string(4, 'b') + std::string(20, 'c'));
  // 100 more do not: the new capacity is the larger of twice the old and
  // what is needed.
  b.Write(std::string(100, 'd'));
  EXPECT_EQ(b.Cap(), 128u);
  EXPECT_EQ(b.Len(), 124u);
  b.Write(std::string(300, 'e'));
  EXPECT_EQ(b.Cap(), 424u);
  EXPECT_EQ(b.Len(), 424u);
}

TEST(ReaderBufferTest, GrowMakesRoomWithoutChangingThePendingBytes) {
  Buffer b;
  b.Write("xy");
  b.Grow(1000);
  EXPECT_GE(b.Available(), 1000u);
  EXPECT_EQ(b.Bytes(), "xy");
  size_t cap = b.Cap();
  b.Write(std::string(1000, 'z'));
  EXPECT_EQ(b.Cap(), cap);
}

}  // namespace
}  // namespace readerbuffer
