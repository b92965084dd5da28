// The function tables of a loaded module, laid out byte for byte as a
// runtime's module record carries them: the function-name table, the
// compilation-unit and file-name tables, the pc-value tables, the function
// records, the function table, the function-data area and the find-function
// buckets. All numbers are little-endian.
//
// The builders run in a fixed order over a function list already sorted by
// entry offset (loader.cc, BuildModule). FindFunc (loader.h) reads the
// tables back to name the routine that holds a program counter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/loader/internal/rt/stackmap.h"
#include "kit/result.h"

namespace brisa::loader {

using ByteVec = std::vector<uint8_t>;

// One range of a pc-value table: Val holds from the end of the previous
// range up to PC (exclusive, an offset from the function's entry).
struct Pcvalue {
  uint32_t PC = 0;
  int32_t Val = 0;
};

// A pc-value table, ranges in ascending PC order.
struct Pcdata {
  std::vector<Pcvalue> Values;

  // Pairs of (zig-zag value delta, PC delta) as variable-length integers,
  // the first value delta counted from -1, ended by a zero byte. Equal
  // values merge into the next range and empty ranges are dropped. Fails
  // with "PC must be in ascending order!" when a PC goes back.
  kit::Result<ByteVec> MarshalBinary() const;
};

// The description of one function inside a loaded code buffer.
struct Func {
  uint8_t ID = 0;
  uint8_t Flag = 0;  // 4 for native routines and their stubs
  int32_t ArgsSize = 0;
  uint32_t EntryOff = 0;
  uint32_t TextSize = 0;
  uint32_t DeferReturn = 0;
  uint32_t FileIndex = 0;
  std::string Name;

  std::optional<Pcdata> Pcsp;
  std::optional<Pcdata> Pcfile;
  std::optional<Pcdata> Pcline;
  std::optional<Pcdata> PcUnsafePoint;
  std::optional<Pcdata> PcStackMapIndex;
  std::optional<Pcdata> PcInlTreeIndex;
  std::optional<Pcdata> PcArgLiveIndex;

  // The first two function-data items; the other six (stack objects, inline
  // tree, open-coded defers, argument info, argument liveness, wrapper
  // info) are never present for code loaded here and are written absent.
  std::optional<loaderrt::StackMap> ArgsPointerMaps;
  std::optional<loaderrt::StackMap> LocalsPointerMaps;
};

constexpr int kNumPcdata = 4;
constexpr int kNumFuncdata = 8;
constexpr uint32_t kAbsentFuncdata = 0xFFFFFFFF;

// The function record as the function-record area holds it: 44 bytes of
// fields, then the last four pc-value table offsets and the eight
// function-data offsets.
struct FuncRecord {
  uint32_t entryOff = 0;
  int32_t nameOff = 0;
  int32_t args = 0;
  uint32_t deferreturn = 0;
  uint32_t pcsp = 0;
  uint32_t pcfile = 0;
  uint32_t pcln = 0;
  uint32_t npcdata = kNumPcdata;
  uint32_t cuOffset = 0;
  int32_t startLine = 0;
  uint8_t funcID = 0;
  uint8_t flag = 0;
  uint8_t pad = 0;
  uint8_t nfuncdata = kNumFuncdata;
};
static_assert(sizeof(FuncRecord) == 44);
constexpr uint32_t kFuncRecordSize = 44 + 4 * kNumPcdata + 4 * kNumFuncdata;  // 92

struct FuncTab {
  uint32_t entry = 0;
  uint32_t funcoff = 0;
};
static_assert(sizeof(FuncTab) == 8);

// One 4096-byte bucket of code: the index of the function holding its first
// byte, and per 256-byte slice the index of the function holding the
// slice's first byte minus idx.
struct FindFuncBucket {
  uint32_t idx = 0;
  std::array<uint8_t, 16> subbuckets{};
};
static_assert(sizeof(FindFuncBucket) == 20);
constexpr uint32_t kBucketSize = 4096;
constexpr uint32_t kSubBucketSize = 256;

// The printed name: "encode_map[string]int" as "encode_map[...]int"; a name
// without a "[" followed later by "]" whole.
std::string FuncNameParts(std::string_view name);

struct FuncnameTab {
  ByteVec tab;                   // a zero byte, then each printed name and a zero byte
  std::vector<int32_t> offsets;  // per function, the first byte of its name
};
FuncnameTab MakeFuncnameTab(const std::vector<Func>& funcs);

struct FilenameTab {
  std::vector<uint32_t> cutab;  // per file, its offset in filetab
  ByteVec filetab;              // each name and a zero byte
  uint32_t start = 0;           // the unit's first index in cutab
};
FilenameTab MakeFilenametab(const std::vector<std::string>& files);

struct Pctab {
  ByteVec pctab;                                 // a zero byte, then every table back to back
  std::vector<std::array<uint32_t, 7>> offsets;  // per function, its seven table offsets (0: absent)
  std::vector<FuncRecord> records;
};
kit::Result<Pctab> MakePctab(const std::vector<Func>& funcs, uint32_t cu_start, const std::vector<int32_t>& name_offs);

struct Funcdata {
  size_t start = 0;  // where the area begins in the buffer
  std::vector<std::array<uint32_t, kNumFuncdata>> offsets;
};
// Appends the function-data area to buf.
Funcdata WriteFuncdata(ByteVec* buf, const std::vector<Func>& funcs);

struct Ftab {
  std::vector<FuncTab> ftab;     // one entry per function, then {code length, 0}
  size_t pclntable_size = 0;     // 16n + 8 rounded up, plus 92 per record at 8-byte starts
  std::vector<uint32_t> starts;  // each record's start in pclntable
};
Ftab MakeFtab(const std::vector<FuncRecord>& records, uint32_t code_len);

ByteVec MakePclntable(const Ftab& ft, const std::vector<FuncRecord>& records, const Pctab& pc, const Funcdata& fd);

// Appends the find-function buckets of ftab to buf; returns where they start.
size_t WriteFindfunctab(ByteVec* buf, const std::vector<FuncTab>& ftab);

}  // namespace brisa::loader
