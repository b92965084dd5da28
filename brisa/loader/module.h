// The module record of loaded code, laid out byte for byte as a runtime's
// module list holds it (strings are {address, length}, lists {address,
// length, capacity}, words 8 bytes). The loader fills the fields that name
// the code and its tables; every other field stays zero. FindFunc
// (loader.h) reads nothing but these records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brisa::loader {

// Takes 24 bytes, the step between neighbouring lists in Moduledata, such as funcnametab at 8 and
// cutab at 32. The address is a plain number, so the header owns nothing.
struct SliceHeader {
  uintptr_t data = 0;
  int64_t len = 0;
  int64_t cap = 0;
};

struct StringHeader {
  uintptr_t data = 0;
  int64_t len = 0;
};

// Four bytes of padding follow n, making 16 bytes in all: gcdatamask at 536 and gcbssmask after it
// end at 568, where typemap starts.
struct BitVector {
  int32_t n = 0;
  uintptr_t bytedata = 0;
};

constexpr uint32_t kPcHeaderMagic = 0xFFFFFFF1;

// The magic and the four single bytes fill the first 8 bytes, so nfunc starts aligned and no
// padding is needed anywhere.
struct PcHeader {
  uint32_t magic = 0;
  uint8_t pad1 = 0;
  uint8_t pad2 = 0;
  uint8_t minLC = 0;
  uint8_t ptrSize = 0;
  int64_t nfunc = 0;
  uint64_t nfiles = 0;
  uintptr_t textStart = 0;
  uintptr_t funcnameOffset = 0;
  uintptr_t cuOffset = 0;
  uintptr_t filetabOffset = 0;
  uintptr_t pctabOffset = 0;
  uintptr_t pclnOffset = 0;
};

// The order and width of the fields are the format; inserting or resizing one moves everything
// after it.
struct Moduledata {
  const PcHeader* pcHeader = nullptr;
  SliceHeader funcnametab;
  SliceHeader cutab;
  SliceHeader filetab;
  SliceHeader pctab;
  SliceHeader pclntable;
  SliceHeader ftab;
  uintptr_t findfunctab = 0;
  // minpc and maxpc bound the code itself, while text and etext bound its page-rounded region: 6
  // bytes of code on a 4096-byte page give 6 and 4096.
  uintptr_t minpc = 0;
  uintptr_t maxpc = 0;
  uintptr_t text = 0;
  uintptr_t etext = 0;
  uintptr_t noptrdata = 0, enoptrdata = 0, data = 0, edata = 0, bss = 0, ebss = 0, noptrbss = 0, enoptrbss = 0,
            covctrs = 0, ecovctrs = 0, end = 0;
  uintptr_t gcdata = 0;
  uintptr_t gcbss = 0;
  uintptr_t types = 0, etypes = 0, rodata = 0;
  // The base address from which the function-data offsets in each function's record are counted.
  uintptr_t kiofunc = 0;
  SliceHeader textsectmap;
  SliceHeader typelinks;
  SliceHeader itablinks;
  SliceHeader ptab;
  StringHeader pluginpath;
  SliceHeader pkghashes;
  SliceHeader inittasks;
  StringHeader modulename;
  SliceHeader modulehashes;
  uint8_t hasmain = 0;
  BitVector gcdatamask;
  BitVector gcbssmask;
  uintptr_t typemap = 0;
  bool bad = false;
  // Atomic because readers walk the list while loaders append to it; null marks the last record.
  std::atomic<Moduledata*> next{nullptr};
};

// These checks stop the build when an edit shifts a field.
static_assert(sizeof(PcHeader) == 72);
static_assert(offsetof(Moduledata, funcnametab) == 8);
static_assert(offsetof(Moduledata, cutab) == 32);
static_assert(offsetof(Moduledata, filetab) == 56);
static_assert(offsetof(Moduledata, pctab) == 80);
static_assert(offsetof(Moduledata, pclntable) == 104);
static_assert(offsetof(Moduledata, ftab) == 128);
static_assert(offsetof(Moduledata, findfunctab) == 152);
static_assert(offsetof(Moduledata, minpc) == 160);
static_assert(offsetof(Moduledata, etext) == 184);
static_assert(offsetof(Moduledata, end) == 272);
static_assert(offsetof(Moduledata, gcdata) == 280);
static_assert(offsetof(Moduledata, kiofunc) == 320);
static_assert(offsetof(Moduledata, textsectmap) == 328);
static_assert(offsetof(Moduledata, pluginpath) == 424);
static_assert(offsetof(Moduledata, modulename) == 488);
static_assert(offsetof(Moduledata, hasmain) == 528);
static_assert(offsetof(Moduledata, gcdatamask) == 536);
static_assert(offsetof(Moduledata, typemap) == 568);
static_assert(offsetof(Moduledata, bad) == 576);
static_assert(offsetof(Moduledata, next) == 584);
// The atomic link must occupy exactly one plain word, without a hidden lock, to keep the layout.
static_assert(sizeof(std::atomic<Moduledata*>) == 8 && std::atomic<Moduledata*>::is_always_lock_free);

}  // namespace brisa::loader
