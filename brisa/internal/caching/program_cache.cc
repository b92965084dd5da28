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

// Stores an entry in the first empty slot from Hash & m. The load factor
// (at most one half) guarantees one.
void Insert(ProgramMap* t, const rt::TypeRecord* vt, Program fn) {
  uint32_t p = vt->Hash & t->m;
  for (uint32_t i = 0; i <= t->m; ++i) {
    ProgramEntry& e = t->b[p];
    if (e.vt == nullptr) {
      e.vt = vt;
      e.fn = fn;
      t->n.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    p = (p + 1) & t->m;
  }
  Fault("no available slots");
}

// A copy of t holding one more entry, doubled first when the copy would be
// more than half full.
ProgramMap* Add(const ProgramMap* t, const rt::TypeRecord* vt, Program fn) {
  uint64_t n = t->n.load(std::memory_order_relaxed);
  ProgramMap* c;
  if (static_cast<double>(n + 1) / static_cast<double>(uint64_t{t->m} + 1) > 0.5) {
    c = NewMap((t->m + 1) * 2);
    for (uint32_t i = 0; i <= t->m; ++i) {
      if (t->b[i].vt != nullptr) Insert(c, t->b[i].vt, t->b[i].fn);
    }
  } else {
    c = NewMap(t->m + 1);
    for (uint32_t i = 0; i <= t->m; ++i) c->b[i] = t->b[i];
    c->n.store(n, std::memory_order_relaxed);
  }
  Insert(c, vt, fn);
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
    if (e.vt == vt) return e.fn;
    if (e.vt == nullptr) return nullptr;
    p = (p + 1) & m;
  }
  return nullptr;
}

ProgramCache::ProgramCache(uint32_t slots) : table_(NewMap(RoundUp(slots < 2 ? 2 : slots))) {}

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
  ProgramMap* next = Add(cur, vt, *r);
  retired_.push_back(cur);
  table_.store(next, std::memory_order_release);
  return r;
}

}  // namespace brisa::caching
