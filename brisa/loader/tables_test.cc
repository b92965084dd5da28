#include "brisa/loader/tables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brisa::loader {
namespace {

TEST(PcdataTest, EncodesRangesAsTheRuntimeReadsThem) {
  struct Case {
    std::vector<Pcvalue> in;
    ByteVec want;
  };
  const Case cases[] = {
      {{{100, 136}}, {0x92, 0x02, 0x64, 0x00}},
      {{{100, -2}}, {0x01, 0x64, 0x00}},
      {{{100, -1}}, {0x00}},  // the starting value: nothing to write
      {{}, {0x00}},
      {{{11, 0}, {80, 40}, {125, 0}}, {0x02, 0x0B, 0x50, 0x45, 0x4F, 0x2D, 0x00}},
      // an empty range is dropped, equal values merge into the next range
      {{{50, 3}, {50, 4}, {100, 4}, {120, 5}}, {0x08, 0x32, 0x02, 0x32, 0x02, 0x14, 0x00}},
      // a delta near the 32-bit limit takes five bytes
      {{{1, 2147483646}}, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    kit::Result<ByteVec> got = Pcdata{c.in}.MarshalBinary();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << "first PC " << (c.in.empty() ? 0 : c.in[0].PC);
  }
}

TEST(PcdataTest, DescendingPCFails) {
  kit::Result<ByteVec> got = Pcdata{{{100, 1}, {50, 2}}}.MarshalBinary();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "PC must be in ascending order!");
}

TEST(TablesTest, PrintedNamesShortenBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"encode_map[string]int", "encode_map[...]int"},
      {"encode_[]string", "encode_[...]string"},
      {"decode_map[string][]int", "decode_map[...]int"},
      {"encode_a[b", "encode_a[b"},
      {"encode_a]b[", "encode_a]b["},
      {"decode_value", "decode_value"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FuncNameParts(in), want) << in;
  std::vector<Func> funcs(2);
  funcs[0].Name = "a";
  funcs[1].Name = "m[k]v";
  FuncnameTab t = MakeFuncnameTab(funcs);
  EXPECT_EQ(t.tab, (ByteVec{0, 'a', 0, 'm', '[', '.', '.', '.', ']', 'v', 0}));
  EXPECT_EQ(t.offsets, (std::vector<int32_t>{1, 3}));
}

TEST(TablesTest, FileTablesListEveryName) {
  FilenameTab t = MakeFilenametab({"brisa/jit", "x.kio"});
  EXPECT_EQ(t.cutab, (std::vector<uint32_t>{0, 10}));
  EXPECT_EQ(t.filetab.size(), 16u);
  EXPECT_EQ(t.start, 0u);
}

// The tables of one generated function of 100 bytes, as LoadOne describes it.
struct OneFunction {
  OneFunction() {
    Func f;
    f.Name = "encode_T";
    f.TextSize = 100;
    f.ArgsSize = 32;
    f.Pcsp = Pcdata{{{100, 136}}};
    f.PcUnsafePoint = Pcdata{{{100, -2}}};
    f.PcStackMapIndex = Pcdata{{{100, 0}}};
    f.ArgsPointerMaps = loaderrt::MapOf({true, true, true, false});
    funcs.push_back(f);
    names = MakeFuncnameTab(funcs);
    pc = *MakePctab(funcs, 0, names.offsets);
    fd = WriteFuncdata(&buf, funcs);
    ft = MakeFtab(pc.records, 100);
  }
  std::vector<Func> funcs;
  FuncnameTab names;
  Pctab pc;
  ByteVec buf;
  Funcdata fd;
  Ftab ft;
};

uint32_t U32At(const ByteVec& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(TablesTest, SingleFunctionAreaHoldsTableAndRecord) {
  OneFunction one;
  // pc-value area: a zero byte, pcsp, absent file and line, unsafe points,
  // stack-map index, absent inline tree and argument liveness.
  EXPECT_EQ(one.pc.pctab, (ByteVec{0, 0x92, 0x02, 0x64, 0, 0, 0, 0x01, 0x64, 0, 0x02, 0x64, 0, 0, 0}));
  EXPECT_EQ(one.pc.offsets[0], (std::array<uint32_t, 7>{1, 0, 0, 7, 10, 0, 0}));
  // function data: a zero byte, the 9-byte argument map, seven absent items
  EXPECT_EQ(one.buf, (ByteVec{0, 1, 0, 0, 0, 4, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(one.fd.offsets[0][0], 1u);
  for (int k = 1; k < kNumFuncdata; k++) EXPECT_EQ(one.fd.offsets[0][k], kAbsentFuncdata);

  ByteVec area = MakePclntable(one.ft, one.pc.records, one.pc, one.fd);
  ASSERT_EQ(area.size(), 116u);
  EXPECT_EQ(U32At(area, 0), 0u);    // entry
  EXPECT_EQ(U32At(area, 4), 24u);   // its record
  EXPECT_EQ(U32At(area, 8), 100u);  // end entry
  EXPECT_EQ(U32At(area, 12), 0u);
  EXPECT_EQ(U32At(area, 16), 0u);
  EXPECT_EQ(U32At(area, 24 + 4), 1u);    // nameOff
  EXPECT_EQ(U32At(area, 24 + 8), 32u);   // args
  EXPECT_EQ(U32At(area, 24 + 16), 1u);   // pcsp
  EXPECT_EQ(U32At(area, 24 + 28), 4u);   // npcdata
  EXPECT_EQ(area[24 + 43], 8);           // nfuncdata
  EXPECT_EQ(U32At(area, 24 + 44), 7u);   // unsafe points
  EXPECT_EQ(U32At(area, 24 + 48), 10u);  // stack-map index
  EXPECT_EQ(U32At(area, 24 + 52), 0u);
  EXPECT_EQ(U32At(area, 24 + 60), 1u);  // argument maps
  EXPECT_EQ(U32At(area, 24 + 64), kAbsentFuncdata);
}

TEST(TablesTest, FindFunctionBuckets) {
  struct Case {
    std::vector<FuncTab> ftab;
    std::vector<FindFuncBucket> want;
  };
  const Case cases[] = {
      {{{0, 24}, {100, 0}}, {{0, {}}}},
      {{{0, 24}, {4096, 0}}, {{0, {}}}},
      {{{0, 24}, {4097, 0}}, {{0, {}}, {0, {}}}},
      // three functions: the second starts in slice 1, the third in the
      // second bucket's slice 0
      {{{0, 0}, {300, 0}, {4096, 0}, {5000, 0}},
       {{0, {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, {2, {0, 0, 0, 0}}}},
  };
  for (const Case& c : cases) {
    ByteVec buf{0xAA};
    EXPECT_EQ(WriteFindfunctab(&buf, c.ftab), 1u);
    ASSERT_EQ(buf.size(), 1 + 20 * c.want.size()) << "end " << c.ftab.back().entry;
    for (size_t b = 0; b < c.want.size(); b++) {
      FindFuncBucket got;
      std::memcpy(&got, buf.data() + 1 + 20 * b, 20);
      EXPECT_EQ(got.idx, c.want[b].idx) << "end " << c.ftab.back().entry << " bucket " << b;
      EXPECT_EQ(got.subbuckets, c.want[b].subbuckets) << "end " << c.ftab.back().entry << " bucket " << b;
    }
  }
}

}  // namespace
}  // namespace brisa::loader
