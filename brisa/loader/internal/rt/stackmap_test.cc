/*
 * Checks the packing of flags through the serialised bytes and the printed text, at the edges of
 * none, one and nine flags.
 */
#include "brisa/loader/internal/rt/stackmap.h"

#include <gtest/gtest.h>

namespace brisa::loaderrt {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(StackMapTest, EmptyBuilderGivesOneEmptyBitmap) {
  StackMapBuilder b;
  b.AddFields(0, true);
  // A negative count must add nothing, just like zero.
  b.AddFields(-3, true);
  StackMap m = b.Build();
  EXPECT_EQ(m.N(), 1);
  EXPECT_EQ(m.L(), 0);
  EXPECT_EQ(m.MarshalBinary(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StackMapTest, NineFlagsSpillIntoASecondByte) {
  StackMapBuilder b;
  b.AddField(true);
  b.AddFields(7, false);
  b.AddField(true);
  StackMap m = b.Build();
  EXPECT_EQ(m.L(), 9);
  // Flags 0 and 8 are set, each being the lowest bit of its own byte, hence 0x01 twice after the
  // lengths 1 and 9.
  EXPECT_EQ(m.MarshalBinary(), (Bytes{1, 0, 0, 0, 9, 0, 0, 0, 0x01, 0x01}));
  EXPECT_EQ(m.String(), "StackMap {\n    BitVec { 1, 0, 0, 0, 0, 0, 0, 0, 1 }\n}");
  EXPECT_EQ(m.Get(0).Bit(8), 1);
  EXPECT_EQ(m.Get(0).Bit(7), 0);
}

TEST(StackMapTest, BuildLeavesTheBuilderForAnotherMap) {
  StackMapBuilder b;
  b.AddField(false);
  StackMap first = b.Build();
  StackMap second = b.Build();
  // A single false flag still takes a byte.
  EXPECT_EQ(first.MarshalBinary(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(first.MarshalBinary(), second.MarshalBinary());
  EXPECT_EQ(MapOf({true, false, true}).Get(0).String(), "BitVec { 1, 0, 1 }");
}

}  // namespace
}  // namespace brisa::loaderrt
