#include "brisa/loader/loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "brisa/internal/envs/envs.h"

namespace brisa::loader {

namespace {

kit::Error SysErr(std::string_view what, size_t size, int code) {
  return kit::Errorf("{} {} bytes of code memory fail: {}", what, size, std::generic_category().message(code));
}

// Code memory is carved from reserves mapped read-write ahead of need: a
// load then costs one mprotect of its own pages, where a mapping of its own
// would cost a map, a fault per page and the protect. Each region still
// gets pages of its own that nothing used before, and a region's pages are
// never writable once they are code. The protects of neighbouring regions
// join into one mapping, so the number of mappings stays small. Regions
// larger than a quarter of a reserve, or not a whole number of pages, get a
// mapping of their own.
constexpr size_t kReserveSize = size_t{256} << 10;

struct Reserve {
  std::mutex mu;
  uint8_t* next = nullptr;  // the first page not handed out
  size_t left = 0;
};
Reserve& TheReserve() {
  static auto* r = new Reserve;
  return *r;
}

kit::Result<void*> MapFresh(size_t size, int flags) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (p == MAP_FAILED) return SysErr("map", size, errno);
  return p;
}

// A loaded module: the record first, so that a record's address is its
// module's, and every buffer the record points into.
struct Module {
  Moduledata md;
  PcHeader header;
  std::string name;
  ByteVec funcnametab;
  std::vector<uint32_t> cutab;
  ByteVec filetab;
  ByteVec pctab;
  ByteVec pclntable;
  std::vector<FuncTab> ftab;
  ByteVec funcdata;  // the function-data area, then the find-function buckets
  std::vector<std::unique_ptr<uintptr_t>> words;
};

// The gcdata and gcbss of every module: no data, no pointers.
const uint8_t kZeroByte = 0;

// The list starts with the program's own record, which holds no code.
Moduledata& Head() {
  static auto* head = new Moduledata;
  return *head;
}
std::atomic<Moduledata*>& Tail() {
  static std::atomic<Moduledata*> tail{&Head()};
  return tail;
}

template <class T>
SliceHeader SliceOf(const std::vector<T>& v) {
  return SliceHeader{reinterpret_cast<uintptr_t>(v.data()), static_cast<int64_t>(v.size()),
                     static_cast<int64_t>(v.size())};
}

// The checks a runtime makes before it accepts a module.
kit::Error Verify(const Moduledata& md) {
  const PcHeader& h = *md.pcHeader;
  if (h.magic != kPcHeaderMagic || h.pad1 != 0 || h.pad2 != 0 || h.minLC != 1 || h.ptrSize != 8 ||
      h.textStart != md.text) {
    return kit::Error::New("verify module fail: bad header");
  }
  const auto* ftab = reinterpret_cast<const FuncTab*>(md.ftab.data);
  for (int64_t i = 1; i < md.ftab.len; i++) {
    if (ftab[i].entry < ftab[i - 1].entry) return kit::Error::New("verify module fail: function table not sorted");
  }
  if (md.minpc != md.text + ftab[0].entry || md.maxpc != md.text + ftab[md.ftab.len - 1].entry) {
    return kit::Error::New("verify module fail: code bounds differ from the function table");
  }
  return {};
}

// Links md behind the current tail: the tail is won by compare-and-swap,
// then the predecessor's next publishes md to readers walking from the head.
void RegisterModuleLockFree(Moduledata* md) {
  Moduledata* prev = Tail().load(std::memory_order_acquire);
  while (!Tail().compare_exchange_weak(prev, md, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  prev->next.store(md, std::memory_order_release);
}

struct PerfMap {
  std::mutex mu;
  bool set = false;
  std::string path;
};
PerfMap& ThePerfMap() {
  static auto* p = new PerfMap;
  return *p;
}

// Appends one line per function ("START SIZE NAME", numbers in hex) to
// perf's JIT map.
void WritePerfMap(const Module& m) {
  PerfMap& pm = ThePerfMap();
  std::lock_guard<std::mutex> lock(pm.mu);
  if (!pm.set) {
    pm.set = true;
    if (envs::UsePerfMap()) pm.path = fmt::format("/tmp/perf-{}.map", getpid());
  }
  if (pm.path.empty()) return;
  std::string lines;
  for (size_t i = 0; i + 1 < m.ftab.size(); i++) {
    const auto* rec = reinterpret_cast<const FuncRecord*>(m.pclntable.data() + m.ftab[i].funcoff);
    // A module of one routine is named after it (the loader prefix and the
    // full name); others add the routine's printed name.
    std::string shown =
        m.ftab.size() == 2 ? m.name : m.name + "." + reinterpret_cast<const char*>(m.funcnametab.data() + rec->nameOff);
    lines += fmt::format("{:x} {:x} {}\n", m.md.text + m.ftab[i].entry, m.ftab[i + 1].entry - m.ftab[i].entry, shown);
  }
  if (FILE* f = std::fopen(pm.path.c_str(), "a")) {
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
  }
}

// Builds the record, its tables and the executable copy of text.
kit::Result<Module*> MakeModuledata(const std::vector<uint8_t>& text, std::vector<Func>& funcs,
                                    const std::string& modulename, const std::vector<std::string>& filenames,
                                    Pages& pages) {
  auto m = std::make_unique<Module>();
  m->name = modulename;
  auto by_entry = [](const Func& a, const Func& b) { return a.EntryOff < b.EntryOff; };
  // Most loads hold one function: the sort's buffer is had only when needed.
  if (!std::is_sorted(funcs.begin(), funcs.end(), by_entry)) std::stable_sort(funcs.begin(), funcs.end(), by_entry);
  if (funcs.empty()) return kit::Error::New("load module fail: no functions");
  if (funcs.front().EntryOff != 0) return kit::Error::New("load module fail: the first function must start at 0");

  FilenameTab files = MakeFilenametab(filenames);
  m->cutab = std::move(files.cutab);
  m->filetab = std::move(files.filetab);
  FuncnameTab names = MakeFuncnameTab(funcs);
  m->funcnametab = std::move(names.tab);
  // The tables are checked before any memory is mapped, so that a bad
  // description costs nothing.
  kit::Result<Pctab> pc = MakePctab(funcs, files.start, names.offsets);
  if (!pc) return pc.error();

  const size_t page = pages.PageSize();
  const size_t size = page > 0 ? (text.size() + page - 1) / page * page : text.size();
  kit::Result<void*> region = pages.Map(size);
  if (!region) return region.error();
  std::memcpy(*region, text.data(), text.size());
  if (kit::Error err = pages.Protect(*region, size)) {
    pages.Unmap(*region, size);
    return err;
  }
  const auto start = reinterpret_cast<uintptr_t>(*region);

  Moduledata& md = m->md;
  md.modulename = StringHeader{reinterpret_cast<uintptr_t>(m->name.data()), static_cast<int64_t>(m->name.size())};
  md.text = start;
  md.etext = start + size;
  md.minpc = start;
  md.maxpc = start + text.size();
  m->pctab = std::move(pc->pctab);
  Funcdata fd = WriteFuncdata(&m->funcdata, funcs);
  Ftab ft = MakeFtab(pc->records, static_cast<uint32_t>(text.size()));
  const size_t buckets = WriteFindfunctab(&m->funcdata, ft.ftab);
  m->pclntable = MakePclntable(ft, pc->records, *pc, fd);
  m->ftab = std::move(ft.ftab);
  md.funcnametab = SliceOf(m->funcnametab);
  md.cutab = SliceOf(m->cutab);
  md.filetab = SliceOf(m->filetab);
  md.pctab = SliceOf(m->pctab);
  md.pclntable = SliceOf(m->pclntable);
  md.ftab = SliceOf(m->ftab);
  // The buffer is complete, so these addresses stay valid.
  md.kiofunc = reinterpret_cast<uintptr_t>(m->funcdata.data() + fd.start);
  md.findfunctab = reinterpret_cast<uintptr_t>(m->funcdata.data() + buckets);

  PcHeader& h = m->header;
  h.magic = kPcHeaderMagic;
  h.minLC = 1;
  h.ptrSize = 8;
  h.nfunc = static_cast<int64_t>(funcs.size());
  h.nfiles = filenames.size();
  h.textStart = start;
  h.funcnameOffset = offsetof(Moduledata, funcnametab);
  h.cuOffset = offsetof(Moduledata, cutab);
  h.filetabOffset = offsetof(Moduledata, filetab);
  h.pctabOffset = offsetof(Moduledata, pctab);
  h.pclnOffset = offsetof(Moduledata, pclntable);
  md.pcHeader = &h;
  md.gcdata = reinterpret_cast<uintptr_t>(&kZeroByte);
  md.gcbss = md.gcdata;
  return m.release();
}

}  // namespace

kit::Result<void*> Pages::Map(size_t size) {
  const size_t page = PageSize();
  if (size == 0 || page == 0 || size % page != 0 || size > kReserveSize / 4) return MapFresh(size, 0);
  std::lock_guard<std::mutex> lock(TheReserve().mu);
  Reserve& r = TheReserve();
  if (r.left < size) {
    // The rest of a used-up reserve would never be handed out.
    if (r.left > 0) munmap(r.next, r.left);
    r.left = 0;
    kit::Result<void*> fresh = MapFresh(kReserveSize, MAP_POPULATE);
    if (!fresh) return MapFresh(size, 0);  // less may still be had
    r.next = static_cast<uint8_t*>(*fresh);
    r.left = kReserveSize;
  }
  void* p = r.next;
  r.next += size;
  r.left -= size;
  return p;
}

kit::Error Pages::Protect(void* addr, size_t size) {
  if (mprotect(addr, size, PROT_READ | PROT_EXEC) != 0) return SysErr("protect", size, errno);
  return {};
}

void Pages::Unmap(void* addr, size_t size) { munmap(addr, size); }

size_t Pages::PageSize() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

namespace {

Pages& BuiltInPages() {
  static auto* p = new Pages;
  return *p;
}

std::atomic<Pages*> g_pages{nullptr};

}  // namespace

Pages& DefaultPages() {
  Pages* p = g_pages.load(std::memory_order_acquire);
  return p != nullptr ? *p : BuiltInPages();
}

Pages* SetDefaultPages(Pages* p) {
  Pages* old = g_pages.exchange(p, std::memory_order_acq_rel);
  return old != nullptr ? old : &BuiltInPages();
}

kit::Result<std::vector<Function>> Load(const std::vector<uint8_t>& text, std::vector<Func>& funcs,
                                        const std::string& modulename, const std::vector<std::string>& filenames,
                                        Pages& pages) {
  std::vector<std::string> names;
  names.reserve(funcs.size());
  for (const Func& f : funcs) names.push_back(f.Name);
  kit::Result<Module*> made = MakeModuledata(text, funcs, modulename, filenames, pages);
  if (!made) return made.error();
  Module* m = *made;  // lives as long as the process, reachable from the module list
  if (kit::Error err = Verify(m->md)) {
    pages.Unmap(reinterpret_cast<void*>(m->md.text), m->md.etext - m->md.text);
    delete m;
    return err;
  }
  RegisterModuleLockFree(&m->md);
  WritePerfMap(*m);

  std::vector<Function> out;
  for (const std::string& name : names) {
    // Sorted by entry, so the last match has the highest EntryOff.
    auto it = std::find_if(funcs.rbegin(), funcs.rend(), [&](const Func& f) { return f.Name == name; });
    m->words.push_back(std::make_unique<uintptr_t>(m->md.text + it->EntryOff));
    out.emplace_back(m->words.back().get());
  }
  return out;
}

kit::Result<Function> Loader::LoadOne(const std::vector<uint8_t>& text, const std::string& func_name,
                                      int32_t frame_size, int32_t arg_size,
                                      const std::optional<std::vector<bool>>& arg_ptrs,
                                      const std::optional<std::vector<bool>>& local_ptrs, Pages& pages) const {
  const auto len = static_cast<uint32_t>(text.size());
  Func f;
  f.Name = func_name;
  f.TextSize = len;
  f.ArgsSize = arg_size;
  f.Pcsp = Pcdata{{{len, frame_size}}};
  f.PcUnsafePoint = Pcdata{{{len, NoPreempt ? -2 : -1}}};
  f.PcStackMapIndex = Pcdata{{{len, 0}}};
  if (arg_ptrs) f.ArgsPointerMaps = loaderrt::MapOf(*arg_ptrs);
  if (local_ptrs) f.LocalsPointerMaps = loaderrt::MapOf(*local_ptrs);
  std::vector<Func> funcs;  // a list of one, moved in (a braced list would copy)
  funcs.push_back(std::move(f));
  kit::Result<std::vector<Function>> r = Load(text, funcs, Name + func_name, {File}, pages);
  if (!r) return r.error();
  return r->front();
}

std::optional<FoundFunc> FindFunc(uintptr_t pc) {
  for (const Moduledata* md = Head().next.load(std::memory_order_acquire); md != nullptr;
       md = md->next.load(std::memory_order_acquire)) {
    if (pc < md->minpc || pc >= md->maxpc) continue;
    const auto* ftab = reinterpret_cast<const FuncTab*>(md->ftab.data);
    const uintptr_t x = pc - md->minpc;
    // The buckets sit at any byte of the function-data buffer.
    FindFuncBucket bucket;
    std::memcpy(&bucket, reinterpret_cast<const uint8_t*>(md->findfunctab) + x / kBucketSize * sizeof(bucket),
                sizeof(bucket));
    size_t idx = bucket.idx + bucket.subbuckets[(x % kBucketSize) / kSubBucketSize];
    const uintptr_t off = pc - md->text;
    const auto nfunc = static_cast<size_t>(md->ftab.len - 1);
    while (idx + 1 < nfunc && ftab[idx + 1].entry <= off) idx++;
    FuncRecord rec;
    std::memcpy(&rec, reinterpret_cast<const uint8_t*>(md->pclntable.data) + ftab[idx].funcoff, sizeof(rec));
    FoundFunc found;
    found.Name = reinterpret_cast<const char*>(md->funcnametab.data) + rec.nameOff;
    found.ModuleName =
        std::string(reinterpret_cast<const char*>(md->modulename.data), static_cast<size_t>(md->modulename.len));
    found.Entry = md->text + ftab[idx].entry;
    found.TextSize = ftab[idx + 1].entry - ftab[idx].entry;
    return found;
  }
  return std::nullopt;
}

std::vector<const Moduledata*> Modules() {
  std::vector<const Moduledata*> out;
  for (const Moduledata* md = Head().next.load(std::memory_order_acquire); md != nullptr;
       md = md->next.load(std::memory_order_acquire)) {
    out.push_back(md);
  }
  return out;
}

void SetPerfMapPath(std::string path) {
  PerfMap& pm = ThePerfMap();
  std::lock_guard<std::mutex> lock(pm.mu);
  pm.set = true;
  pm.path = std::move(path);
}

}  // namespace brisa::loader
