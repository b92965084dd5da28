/*
 * Exercises the loader end to end: small x86-64 routines are loaded through Load and LoadOne,
 * called, and then looked up again by FindFunc or through the module records. Most tests pair
 * ReturnCode, which makes a routine returning a chosen number, with Call, which runs it, so the
 * number shows which copy of the code ran. ModuleOf and PermsOf lead from a handle to its module
 * record and to the kernel's view of its pages. The module list is shared by the whole process and
 * never shrinks, so tests find their own module by address or compare list sizes before and after.
 */
#include "brisa/loader/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/tasks.h"
#include "testsupport/temp_dir.h"

namespace brisa::loader {
namespace {

// mov eax, imm32; ret
std::vector<uint8_t> ReturnCode(uint32_t v) {
  // The immediate is stored low byte first: 300 gives B8 2C 01 00 00 C3. The routine is 6 bytes
  // long, and several expectations below rely on that length.
  return {0xB8,
          static_cast<uint8_t>(v),
          static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24),
          0xC3};
}

// The System V convention returns an int in eax, the register ReturnCode fills. The handle must
// not be empty, because Entry reads through its word.
int Call(Function f) { return f.As<int (*)()>()(); }

// With this prefix, a function loaded as encode_T lives in a module named brisa.jit.encode_T.
const Loader kJit{"brisa.jit.", "brisa/jit", true};

// The permission text of the mapping that holds addr in /proc/self/maps.
std::string PermsOf(uintptr_t addr) {
  // Each line of the maps file starts with "lo-hi perms", the bounds in hexadecimal without a
  // prefix and hi exclusive. An address in no mapping yields an empty text, which fails any
  // comparison with "r-xp".
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const size_t dash = range.find('-');
    uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (addr >= lo && addr < hi) return perms;
  }
  return "";
}

// Searches by the code range, minpc inclusive to maxpc exclusive, and yields null when no module
// holds the entry.
const Moduledata* ModuleOf(Function f) {
  for (const Moduledata* md : Modules()) {
    if (f.Entry() >= md->minpc && f.Entry() < md->maxpc) return md;
  }
  return nullptr;
}

TEST(LoaderTest, LoadOneRunsReadExecuteCopy) {
  std::vector<uint8_t> code = ReturnCode(42);
  // Four flags describe the 32 bytes of arguments, one for each 8-byte slot.
  kit::Result<Function> f = kJit.LoadOne(code, "encode_T", 136, 32, std::vector<bool>{true, true, true, false}, {});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(Call(*f), 42);
  // The final p marks a private mapping; the absent w shows that the write permission is gone once
  // the load has returned.
  EXPECT_EQ(PermsOf(f->Entry()), "r-xp");
  const Moduledata* md = ModuleOf(*f);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(md->modulename.data), md->modulename.len), "brisa.jit.encode_T");
  EXPECT_EQ(md->pcHeader->nfunc, 1);
  EXPECT_EQ(md->pcHeader->textStart, md->text);
  EXPECT_EQ(md->pcHeader->pclnOffset, 104u);
  // With one function the index area takes 16 * 1 + 8 = 24 bytes, the fixed record 44, and the
  // twelve 4-byte table offsets after it 48, together 116.
  EXPECT_EQ(md->pclntable.len, 116);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(md->gcdata), 0);
}

// The function data and unsafe points LoadOne records, read back from the
// module: an absent map is marked absent, an empty one is a map of no bits;
// without NoPreempt the unsafe-point table holds only the starting value.
TEST(LoaderTest, LoadOneRecordsMapsAndUnsafePoints) {
  struct Case {
    std::optional<std::vector<bool>> args;
    bool no_preempt;
    ByteVec want_map;  // empty: absent
    ByteVec want_unsafe;
  };
  // In the unsafe-point bytes, 01 is the zig-zag form of -1, a step from the starting value -1 to
  // -2; 06 extends it over the 6 bytes of code, and 00 ends the table. In the maps, the second
  // 4-byte word is the number of flags, and flag 1 of {false, true} sets bit 1, giving 0x02.
  const Case cases[] = {
      {std::nullopt, true, {}, {0x01, 0x06, 0x00}},
      {std::vector<bool>{}, false, {1, 0, 0, 0, 0, 0, 0, 0}, {0x00}},
      {std::vector<bool>{false, true}, true, {1, 0, 0, 0, 2, 0, 0, 0, 0x02}, {0x01, 0x06, 0x00}},
  };
  for (const Case& c : cases) {
    const Loader l{"brisa.jit.", "brisa/jit", c.no_preempt};
    kit::Result<Function> f = l.LoadOne(ReturnCode(3), "encode_T", 8, 16, c.args, {});
    ASSERT_TRUE(f);
    const Moduledata* md = ModuleOf(*f);
    ASSERT_NE(md, nullptr);
    // Skips the index area of a one-function table, 16 * 1 + 8 bytes, to reach the function's
    // record.
    const auto* area = reinterpret_cast<const uint8_t*>(md->pclntable.data) + 24;
    uint32_t unsafe_off, map_off, locals_off;
    // Four pc-table offsets follow the 44-byte record, the unsafe-point one first. The
    // function-data offsets start 16 bytes later at 60, arguments before locals.
    std::memcpy(&unsafe_off, area + 44, 4);
    std::memcpy(&map_off, area + 60, 4);
    std::memcpy(&locals_off, area + 64, 4);
    EXPECT_EQ(locals_off, kAbsentFuncdata);
    const auto* pctab = reinterpret_cast<const uint8_t*>(md->pctab.data);
    EXPECT_EQ(ByteVec(pctab + unsafe_off, pctab + unsafe_off + c.want_unsafe.size()), c.want_unsafe);
    if (c.want_map.empty()) {
      EXPECT_EQ(map_off, kAbsentFuncdata);
    } else {
      // Function-data offsets count from kiofunc, whereas the pc-table offsets above count from
      // the start of pctab.
      const auto* data = reinterpret_cast<const uint8_t*>(md->kiofunc) + map_off;
      EXPECT_EQ(ByteVec(data, data + c.want_map.size()), c.want_map);
    }
  }
}

TEST(LoaderTest, RegionIsCodeLengthRoundedUpToPages) {
  const size_t page = DefaultPages().PageSize();
  // The lengths sit on both sides of the rounding edge: with 4096-byte pages, 6 and 4096 bytes
  // take one page and 4097 bytes take two.
  for (size_t len : {size_t{6}, page, page + 1}) {
    std::vector<uint8_t> code = ReturnCode(7);
    code.resize(len, 0xCC);
    kit::Result<Function> f = kJit.LoadOne(code, "decode_value", 0, 8, {}, {});
    ASSERT_TRUE(f) << f.error().Message();
    const Moduledata* md = ModuleOf(*f);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->etext - md->text, (len + page - 1) / page * page) << len;
    // The pc range ends with the code, not with the page, so an address in the padding belongs to
    // no function.
    EXPECT_EQ(md->maxpc - md->minpc, len);
    EXPECT_EQ(Call(*f), 7);
  }
}

// Loads of mixed sizes, from a page to more than a reserve holds, in an
// order that leaves reserves part used: every region is its own, page
// aligned, read-execute, zero past the code, and no mapping of the process
// is writable and executable at once.
TEST(LoaderTest, RegionsAreDisjointAndNeverWritableCode) {
  const size_t page = DefaultPages().PageSize();
  std::vector<std::pair<uintptr_t, uintptr_t>> regions;
  const size_t sizes[] = {6, 3 * page + 1, 6, 12 * page, 15 * page + 9, 6, page, 300 * page, 16 * page, 6};
  for (int round = 0; round < 4; round++) {
    for (size_t len : sizes) {
      // The routine returns its own buffer length, so a region overwritten by a load of another
      // size would give the wrong number.
      std::vector<uint8_t> code = ReturnCode(static_cast<uint32_t>(len));
      code.resize(len, 0xCC);
      kit::Result<Function> f = kJit.LoadOne(code, "encode_T", 0, 0, {}, {});
      ASSERT_TRUE(f) << f.error().Message();
      const Moduledata* md = ModuleOf(*f);
      ASSERT_NE(md, nullptr);
      EXPECT_EQ(md->text % page, 0u) << len;
      EXPECT_EQ(md->etext - md->text, (len + page - 1) / page * page) << len;
      EXPECT_EQ(Call(*f), static_cast<int>(len));
      EXPECT_EQ(PermsOf(md->text), "r-xp") << len;
      EXPECT_EQ(PermsOf(md->etext - 1), "r-xp") << len;
      // Counts the zero bytes from the end of the code to the end of the region; the count must
      // equal the whole tail.
      const auto* tail = reinterpret_cast<const uint8_t*>(md->maxpc);
      EXPECT_EQ(std::count(tail, reinterpret_cast<const uint8_t*>(md->etext), 0), md->etext - md->maxpc) << len;
      regions.emplace_back(md->text, md->etext);
    }
  }
  // Once the regions are sorted by start, comparing neighbours is enough to show that no two of
  // them overlap.
  std::sort(regions.begin(), regions.end());
  for (size_t i = 1; i < regions.size(); i++) EXPECT_LE(regions[i - 1].second, regions[i].first);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) EXPECT_EQ(line.find(" rwx"), std::string::npos) << line;
}

// Loading the same bytes under the same name twice must not share anything: both the code address
// and the word behind the handle differ.
TEST(LoaderTest, EachLoadIsItsOwnCopy) {
  std::vector<uint8_t> code = ReturnCode(5);
  kit::Result<Function> a = kJit.LoadOne(code, "encode_T", 0, 0, {}, {});
  kit::Result<Function> b = kJit.LoadOne(code, "encode_T", 0, 0, {}, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Entry(), b->Entry());
  EXPECT_NE(a->Word(), b->Word());
  EXPECT_EQ(Call(*a), 5);
  EXPECT_EQ(Call(*b), 5);
}

// Three routines in one buffer, two of them under one name.
TEST(LoaderTest, FindFuncNamesEveryRoutineAndDuplicatesKeepTheLast) {
  std::vector<uint8_t> code;
  for (uint32_t v : {1, 2, 3}) {
    std::vector<uint8_t> part = ReturnCode(v);
    part.resize(300, 0xCC);  // spreads the routines over two sub-buckets
    code.insert(code.end(), part.begin(), part.end());
  }
  std::vector<Func> funcs(3);
  const char* names[] = {"same", "same", "other[x]y"};
  // Load sorts funcs by entry, yet its result keeps the order given here: position 0 is the
  // routine at 600, position 1 the one at 0, position 2 the one at 300.
  const uint32_t entries[] = {600, 0, 300};  // given out of order
  for (int i = 0; i < 3; i++) {
    funcs[i].Name = names[i];
    funcs[i].EntryOff = entries[i];
    funcs[i].TextSize = 300;
    funcs[i].Flag = 4;
  }
  kit::Result<std::vector<Function>> got = Load(code, funcs, "brisa.native", {"native.s"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(Call((*got)[0]), 3);  // both "same" positions get the highest entry
  EXPECT_EQ(Call((*got)[1]), 3);
  EXPECT_EQ(Call((*got)[2]), 2);
  // Both "same" handles lead to the routine at 600, so subtracting 600 gives the start of the
  // code.
  const uintptr_t text = (*got)[0].Entry() - 600;
  // Probes the first and last byte of each routine, where an error of one in the lookup would name
  // the neighbour. Duplicate names affect only the handles: offset 0 is still found as its own
  // routine.
  const std::pair<uintptr_t, const char*> probes[] = {{0, "same"},          {299, "same"}, {300, "other[...]y"},
                                                      {599, "other[...]y"}, {600, "same"}, {899, "same"}};
  for (const auto& [off, want] : probes) {
    std::optional<FoundFunc> f = FindFunc(text + off);
    ASSERT_TRUE(f) << off;
    EXPECT_EQ(f->Name, want) << off;
    EXPECT_EQ(f->ModuleName, "brisa.native");
    // Integer division rounds down to the start of the routine: 599 / 300 * 300 is 300.
    EXPECT_EQ(f->Entry, text + off / 300 * 300);
    EXPECT_EQ(f->TextSize, 300u);
  }
  EXPECT_FALSE(FindFunc(text + 900));  // past the code, inside the page
  EXPECT_FALSE(FindFunc(reinterpret_cast<uintptr_t>(&Call)));
}

TEST(LoaderTest, BadDescriptionsFailBeforeAnythingIsLinked) {
  const size_t before = Modules().size();
  std::vector<uint8_t> code = ReturnCode(1);
  // The lowest entry is 2, which breaks the rule that the first function starts at offset 0.
  std::vector<Func> late(1);
  late[0].EntryOff = 2;
  EXPECT_FALSE(Load(code, late, "m", {"f"}));
  std::vector<Func> bad_pc(1);
  // The PCs fall from the first pair to the second, which the pc-table encoder refuses; its
  // message must reach the caller unchanged.
  bad_pc[0].Pcsp = Pcdata{{{4, 1}, {2, 0}}};
  kit::Result<std::vector<Function>> r = Load(code, bad_pc, "m", {"f"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "PC must be in ascending order!");
  std::vector<Func> empty_code(1);
  EXPECT_FALSE(Load({}, empty_code, "m", {"f"}));  // no region of zero bytes
  EXPECT_EQ(Modules().size(), before);
}

// Pages that refuse one step; counts what is given back.
class RefusingPages : public Pages {
 public:
  // With refuse_map true a load fails at its first step; with false it gets a real region and
  // fails when the protection is switched.
  explicit RefusingPages(bool refuse_map) : refuse_map_(refuse_map) {}
  kit::Result<void*> Map(size_t size) override {
    if (refuse_map_) return kit::Error::New("map 4096 bytes of code memory fail: Cannot allocate memory");
    return Pages::Map(size);
  }
  kit::Error Protect(void*, size_t) override { return kit::Error::New("protect fail"); }
  // Counts the call and then passes it on, so the region obtained from Pages::Map really goes
  // back.
  void Unmap(void* addr, size_t size) override {
    unmapped++;
    Pages::Unmap(addr, size);
  }
  int unmapped = 0;

 private:
  bool refuse_map_;
};

TEST(LoaderTest, RefusedMemoryIsAnErrorAndLinksNothing) {
  // The list size is compared only after both failures, so a record linked by either of them would
  // show.
  const size_t before = Modules().size();
  for (bool refuse_map : {true, false}) {
    RefusingPages pages(refuse_map);
    kit::Result<Function> f = kJit.LoadOne(ReturnCode(1), "encode_T", 0, 0, {}, {}, pages);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(),
              refuse_map ? "map 4096 bytes of code memory fail: Cannot allocate memory" : "protect fail");
    EXPECT_EQ(pages.unmapped, refuse_map ? 0 : 1);  // a region that never became code goes back
  }
  EXPECT_EQ(Modules().size(), before);
}

TEST(LoaderTest, PerfMapListsLoadedRoutines) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/perf.map";
  SetPerfMapPath(path);
  kit::Result<Function> f = kJit.LoadOne(ReturnCode(9), "encode_map[string]int", 0, 0, {}, {});
  // Switched off before the first assertion that can leave the test, so that later loads do not
  // write into this test's directory.
  SetPerfMapPath("");
  ASSERT_TRUE(f);
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // The line holds the entry and the size in hexadecimal, then the name. The brackets stay whole
  // here, whereas FindFunc shortens them to [...].
  EXPECT_EQ(line, fmt::format("{:x} 6 brisa.jit.encode_map[string]int", f->Entry()));
}

// Loaders on several threads while readers look routines up: every routine
// is found by its own name once its load has returned.
TEST(LoaderTest, ConcurrentLoadsAndLookups) {
  constexpr int kLoaders = 4, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<kit::Task> tasks;
  tasks.push_back(kit::Go("findfunc", [&] {
    while (!done.load()) {
      for (const Moduledata* md : Modules()) {
        // A module that is visible in the list must already be complete enough for a lookup, even
        // while other threads are linking theirs.
        if (!FindFunc(md->minpc)) misses++;
      }
    }
  }));
  for (int t = 0; t < kLoaders; t++) {
    // t is copied because the loop changes it while the tasks run. What is captured by reference
    // lives until the joins below.
    tasks.push_back(kit::Go("loader", [&, t] {
      for (int i = 0; i < kEach; i++) {
        const std::string name = fmt::format("encode_T{}_{}", t, i);
        kit::Result<Function> f = kJit.LoadOne(ReturnCode(i), name, 0, 0, {}, {});
        std::optional<FoundFunc> found = f ? FindFunc(f->Entry()) : std::nullopt;
        // A failed load leaves found empty, and the short circuit then keeps f from being
        // dereferenced.
        if (!found || found->Name != name || Call(*f) != i) misses++;
      }
    }));
  }
  // The loaders are joined first. The reader at index 0 leaves its loop only once done is set, so
  // joining it earlier would wait forever.
  for (size_t i = 1; i < tasks.size(); i++) tasks[i].Join();
  done = true;
  tasks[0].Join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace brisa::loader
