/*
 * Encodes function descriptions into the byte tables of a module. The name offsets go into
 * MakePctab, which encodes the pc tables and builds one record per function; MakeFtab then assigns
 * each record its place, and MakePclntable writes records and offsets there. WriteFuncdata and
 * WriteFindfunctab instead append to a buffer of the caller and report where their part starts.
 * The steps match functions by index, so all must see the same list in the same order, sorted by
 * entry for the lookup table.
 */
#include "brisa/loader/tables.h"

#include <cstring>

namespace brisa::loader {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the tables are written in host order");

namespace {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes
// AC 02, and 0 takes one byte.
void PutUvarint(ByteVec* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

// Overwrites bytes in place, so out must already reach off + sizeof(T). The copy works at any
// alignment.
template <class T>
void PutAt(ByteVec* out, size_t off, const T& v) {
  std::memcpy(out->data() + off, &v, sizeof(T));
}

size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

// Writes a value step and a PC step for each kept entry, counting from value -1 and PC 0; each
// value holds up to its PC. The entries {PC 4, Val 0} and {PC 10, Val 8} give 02 04 10 06 00.
kit::Result<ByteVec> Pcdata::MarshalBinary() const {
  ByteVec out;
  out.reserve(10 * Values.size() + 1);  // two varints of at most 5 bytes per value, and the end
  uint32_t last_pc = 0;
  int32_t last_val = -1;
  for (const Pcvalue& v : Values) {
    if (v.PC < last_pc) return kit::Error::New("PC must be in ascending order!");
    // A value step of zero would produce the same byte as the end mark. A skipped entry leaves
    // both last values alone, so the next steps count from the last entry written.
    if (v.Val == last_val || v.PC == last_pc) continue;
    // The delta wraps in 32 bits and is sign-extended, so every delta fits
    // in five bytes after the zig-zag step.
    const auto d =
        static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v.Val) - static_cast<uint32_t>(last_val)));
    // Zig-zag keeps small negative steps short: -1 becomes 1, 1 becomes 2, -2 becomes 3.
    PutUvarint(&out, static_cast<uint64_t>(d << 1) ^ static_cast<uint64_t>(d >> 63));
    PutUvarint(&out, v.PC - last_pc);
    last_pc = v.PC;
    last_val = v.Val;
  }
  out.push_back(0);
  return out;
}

// Cuts from the first '[' to the last ']', so nested brackets collapse together: f[a[b]] becomes
// f[...]. A name without such a pair is returned unchanged.
std::string FuncNameParts(std::string_view name) {
  const size_t open = name.find('[');
  const size_t close = name.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(name);
  std::string s(name.substr(0, open));
  s += "[...]";
  s += name.substr(close + 1);
  return s;
}

FuncnameTab MakeFuncnameTab(const std::vector<Func>& funcs) {
  FuncnameTab t;
  // The leading zero byte keeps offset 0 from being a function's name; the names a and b land at 1
  // and 3.
  t.tab.push_back(0);
  for (const Func& f : funcs) {
    t.offsets.push_back(static_cast<int32_t>(t.tab.size()));
    const std::string printed = FuncNameParts(f.Name);
    t.tab.insert(t.tab.end(), printed.begin(), printed.end());
    t.tab.push_back(0);
  }
  return t;
}

FilenameTab MakeFilenametab(const std::vector<std::string>& files) {
  FilenameTab t;
  for (const std::string& name : files) {
    // Records where the name starts before appending it; unlike function names, the first file
    // starts at 0.
    t.cutab.push_back(static_cast<uint32_t>(t.filetab.size()));
    t.filetab.insert(t.filetab.end(), name.begin(), name.end());
    t.filetab.push_back(0);
  }
  return t;
}

kit::Result<Pctab> MakePctab(const std::vector<Func>& funcs, uint32_t cu_start, const std::vector<int32_t>& name_offs) {
  Pctab t;
  t.pctab.reserve(64 * funcs.size() + 1);  // a few small tables per function
  t.pctab.push_back(0);
  for (size_t i = 0; i < funcs.size(); i++) {
    const Func& f = funcs[i];
    // The order matters: the first three offsets go into the record, and MakePclntable writes the
    // other four behind it.
    const std::optional<Pcdata>* tables[7] = {
        &f.Pcsp, &f.Pcfile, &f.Pcline, &f.PcUnsafePoint, &f.PcStackMapIndex, &f.PcInlTreeIndex, &f.PcArgLiveIndex};
    std::array<uint32_t, 7> offs{};
    for (int k = 0; k < 7; k++) {
      if (!tables[k]->has_value()) {
        // An absent table keeps offset 0, which no real table can have because of the byte pushed
        // at the start.
        t.pctab.push_back(0);
        continue;
      }
      offs[k] = static_cast<uint32_t>(t.pctab.size());
      kit::Result<ByteVec> enc = (*tables[k])->MarshalBinary();
      if (!enc) return enc.error();
      t.pctab.insert(t.pctab.end(), enc->begin(), enc->end());
    }
    FuncRecord r;
    r.entryOff = f.EntryOff;
    r.nameOff = name_offs[i];
    r.args = f.ArgsSize;
    r.deferreturn = f.DeferReturn;
    r.pcsp = offs[0];
    r.pcfile = offs[1];
    r.pcln = offs[2];
    r.cuOffset = cu_start;
    r.funcID = f.ID;
    r.flag = f.Flag;
    t.offsets.push_back(offs);
    t.records.push_back(r);
  }
  return t;
}

Funcdata WriteFuncdata(ByteVec* buf, const std::vector<Func>& funcs) {
  Funcdata fd;
  fd.start = buf->size();
  buf->push_back(0);
  // Offsets are relative to fd.start, not to the buffer, and begin at 1 after the leading zero
  // byte.
  uint32_t off = 1;
  for (const Func& f : funcs) {
    const std::optional<loaderrt::StackMap>* items[2] = {&f.ArgsPointerMaps, &f.LocalsPointerMaps};
    std::array<uint32_t, kNumFuncdata> offs;
    for (int k = 0; k < kNumFuncdata; k++) {
      if (k < 2 && items[k]->has_value()) {
        ByteVec b = (*items[k])->MarshalBinary();
        offs[k] = off;
        buf->insert(buf->end(), b.begin(), b.end());
        off += static_cast<uint32_t>(b.size());
      } else {
        offs[k] = kAbsentFuncdata;
        buf->push_back(0);
        off += 1;
      }
    }
    fd.offsets.push_back(offs);
  }
  return fd;
}

Ftab MakeFtab(const std::vector<FuncRecord>& records, uint32_t code_len) {
  Ftab t;
  // Room for the index comes before the records. One function starts at 24; if its record and
  // offsets take 92 bytes, they end at 116 and the next record starts at 120.
  size_t size = 16 * records.size() + 8;
  for (const FuncRecord& r : records) {
    size = RoundUp8(size);
    t.starts.push_back(static_cast<uint32_t>(size));
    t.ftab.push_back(FuncTab{r.entryOff, static_cast<uint32_t>(size)});
    size += 44 + 4 * r.npcdata + 4 * r.nfuncdata;
  }
  // The closing row carries the code length, which bounds the last function.
  t.ftab.push_back(FuncTab{code_len, 0});
  t.pclntable_size = size;
  return t;
}

ByteVec MakePclntable(const Ftab& ft, const std::vector<FuncRecord>& records, const Pctab& pc, const Funcdata& fd) {
  ByteVec out(ft.pclntable_size, 0);
  for (size_t i = 0; i < ft.ftab.size(); i++) {
    PutAt(&out, 8 * i, ft.ftab[i].entry);
    // The closing row has no record, so its second word stays zero from the initial fill.
    if (i + 1 < ft.ftab.size()) PutAt(&out, 8 * i + 4, ft.ftab[i].funcoff);
  }
  for (size_t i = 0; i < records.size(); i++) {
    size_t at = ft.starts[i];
    PutAt(&out, at, records[i]);
    at += sizeof(FuncRecord);
    for (int k = 3; k < 7; k++, at += 4) PutAt(&out, at, pc.offsets[i][k]);
    for (uint32_t v : fd.offsets[i]) {
      PutAt(&out, at, v);
      at += 4;
    }
  }
  return out;
}

// Needs at least one row, sorted by entry, with the closing row last. For each bucket it stores
// the index of the function at the bucket's start, and for each sub-bucket the distance from that
// index.
size_t WriteFindfunctab(ByteVec* buf, const std::vector<FuncTab>& ftab) {
  const size_t start = buf->size();
  const uint32_t min = ftab.front().entry;
  const uint32_t max = ftab.back().entry;
  const size_t n = ftab.size();
  const uint32_t nbuckets = (max - min + kBucketSize - 1) / kBucketSize;
  const uint32_t nslices = (max - min + kSubBucketSize - 1) / kSubBucketSize;
  size_t p = 0;
  for (uint32_t b = 0; b < nbuckets; b++) {
    FindFuncBucket bucket;
    bucket.idx = static_cast<uint32_t>(p);
    size_t k = p;
    while (k < n - 1 && ftab[k + 1].entry <= min + (b + 1) * kBucketSize) k++;
    size_t j = p;
    for (uint32_t l = 0; l < 16 && 16 * b + l < nslices; l++) {
      // Stored before j advances, so it names the function holding the sub-bucket's first byte.
      // For entries 0, 300, 600, a code end of 900 and 256-byte sub-buckets, the values are 0, 0,
      // 1, 2.
      bucket.subbuckets[l] = static_cast<uint8_t>(j - bucket.idx);
      while (j < n - 1 && ftab[j + 1].entry <= min + kBucketSize * b + kSubBucketSize * (l + 1)) j++;
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(&bucket);
    buf->insert(buf->end(), raw, raw + sizeof(bucket));
    p = k;
  }
  return start;
}

}  // namespace brisa::loader
