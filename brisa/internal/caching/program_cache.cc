#include "brisa/internal/caching/program_cache.h"
#include "kit/fatal.h"
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace brisa::caching {
namespace {

[[noreturn]] void Fault(const char* what) { kit::Fatal(fmt::format("brisa: {}", what)); }

ProgramMap* NewMap(uint32_t slots) {
  auto* t = new ProgramMap;
  t->m = slots - 1;
  t->b = new ProgramEntry[slots];
  return t;
}

void DeleteMap(ProgramMap* t) {
  delete[] t->b;
  delete t;
}

// Stores an entry in the first empty slot from Hash & m: the program, then
// its type, each with one store that a reader may meet half way through the
// probe. The load factor (at most one half) guarantees a slot.
void Insert(ProgramMap* t, const rt::TypeRecord* vt, Program fn) {
  uint32_t p = vt->Hash & t->m;
  for (uint32_t i = 0; i <= t->m; ++i) {
    ProgramEntry& e = t->b[p];
    if (e.vt.load(std::memory_order_relaxed) == nullptr) {
      e.fn.store(fn, std::memory_order_relaxed);
      e.vt.store(vt, std::memory_order_release);
      t->n.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    p = (p + 1) & t->m;
  }
  Fault("no available slots");
}

// Whether one more entry keeps t at most half full.
bool Fits(const ProgramMap* t) {
  const uint64_t n = t->n.load(std::memory_order_relaxed);
  return static_cast<double>(n + 1) / static_cast<double>(uint64_t{t->m} + 1) <= 0.5;
}

// A table of twice t's slots holding t's entries.
ProgramMap* Grown(const ProgramMap* t) {
  ProgramMap* c = NewMap((t->m + 1) * 2);
  for (uint32_t i = 0; i <= t->m; ++i) {
    const rt::TypeRecord* vt = t->b[i].vt.load(std::memory_order_relaxed);
    if (vt != nullptr) Insert(c, vt, t->b[i].fn.load(std::memory_order_relaxed));
  }
  return c;
}

uint32_t RoundUp(uint32_t n) {
  uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

Program ProgramMap::Get(const rt::TypeRecord* vt) const {
  uint32_t p = vt->Hash & m;
  for (uint32_t i = 0; i <= m; ++i) {
    const ProgramEntry& e = b[p];
    const rt::TypeRecord* got = e.vt.load(std::memory_order_acquire);
    if (got == vt) return e.fn.load(std::memory_order_relaxed);
    if (got == nullptr) return nullptr;
    p = (p + 1) & m;
  }
  return nullptr;
}

ProgramCache::ProgramCache(uint32_t slots) : table_(NewMap(RoundUp(slots < 2 ? 2 : slots))) {
  table_bytes_.store((uint64_t{table_.load()->m} + 1) * sizeof(ProgramEntry), std::memory_order_relaxed);
}

ProgramCache::~ProgramCache() {
  DeleteMap(table_.load(std::memory_order_relaxed));
  for (ProgramMap* t : retired_) DeleteMap(t);
}

kit::Result<Program> ProgramCache::ComputeImpl(const rt::TypeRecord* vt, RawFn fn, void* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  ProgramMap* cur = table_.load(std::memory_order_relaxed);
  if (Program p = cur->Get(vt)) return p;
  kit::Result<Program> r = fn(vt, ctx);
  if (!r) return r;
  if (*r == nullptr) return kit::Errorf("brisa: compiling {} gave no program", vt->String());
  if (Fits(cur)) {
    Insert(cur, vt, *r);
    return r;
  }
  ProgramMap* next = Grown(cur);
  Insert(next, vt, *r);
  table_bytes_.fetch_add((uint64_t{next->m} + 1) * sizeof(ProgramEntry), std::memory_order_relaxed);
  retired_.push_back(cur);
  table_.store(next, std::memory_order_release);
  return r;
}

}  // namespace brisa::caching
