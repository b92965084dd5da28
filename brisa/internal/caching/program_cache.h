// ProgramCache: the map from a type description to the program compiled for
// it (an encoder program, a decoder, a generated function), one cache per
// user (the encoder, the document-tree decoder, the machine-code decoder).
//
// Readers never block: Get loads the current table with one atomic load and
// probes it. Writers (Compute) are serialised by one lock per cache, held
// while the program is compiled, so a type is compiled once however many
// threads ask for it at the same time. A new type goes into a free slot of
// the current table (the program first, then its type, so that a reader
// that finds the type finds its program); only a table that would be more
// than half full is replaced, by one of twice the slots. Replaced tables are
// kept for the life of the process because a reader may still hold one:
// with the doubling they take less room than the current table, so the
// cache's memory stays proportional to the number of types.
//
// Programs are opaque pointers owned by the cache's user; they are never
// freed or replaced once stored. Thread safety: every method is safe from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <vector>

#include "brisa/internal/rt/type.h"
#include "kit/result.h"

namespace brisa::caching {

// A compiled program, opaque to the cache.
using Program = const void*;

// One slot: vt null means empty. Both words are atomic: a slot of the
// current table is filled while readers probe it.
struct ProgramEntry {
  std::atomic<const rt::TypeRecord*> vt{nullptr};
  std::atomic<Program> fn{nullptr};
};

// One published table: `n` entries in `m + 1` slots (a power of two).
struct ProgramMap {
  std::atomic<uint64_t> n{0};
  uint32_t m = 0;
  ProgramEntry* b = nullptr;

  // Lock-free probe from slot Hash & m; null when absent.
  Program Get(const rt::TypeRecord* vt) const;
};

class ProgramCache {
 public:
  // A cache with `slots` empty slots (rounded up to a power of two).
  explicit ProgramCache(uint32_t slots = 4096);
  ~ProgramCache();
  ProgramCache(const ProgramCache&) = delete;
  ProgramCache& operator=(const ProgramCache&) = delete;

  // The program of vt, or null. Lock-free and allocation-free.
  Program Get(const rt::TypeRecord* vt) const { return table_.load(std::memory_order_acquire)->Get(vt); }

  // The program of vt, compiled by `compute(vt)` under the cache's lock when
  // no other thread stored one first. A failure is returned and nothing is
  // stored (a user that wants failures kept stores a program of its own
  // meaning for them).
  template <class Fn>
  kit::Result<Program> Compute(const rt::TypeRecord* vt, Fn&& compute) {
    return ComputeImpl(
        vt,
        [](const rt::TypeRecord* t, void* ctx) -> kit::Result<Program> {
          return (*static_cast<std::remove_reference_t<Fn>*>(ctx))(t);
        },
        &compute);
  }

  // Number of slots of the current table (for tests).
  uint32_t Slots() const { return table_.load(std::memory_order_acquire)->m + 1; }
  // Number of programs stored.
  uint64_t Len() const { return table_.load(std::memory_order_acquire)->n.load(); }
  // Bytes of the tables, the current one and those it replaced (for tests).
  uint64_t TableBytes() const { return table_bytes_.load(std::memory_order_relaxed); }

 private:
  using RawFn = kit::Result<Program> (*)(const rt::TypeRecord*, void*);
  kit::Result<Program> ComputeImpl(const rt::TypeRecord* vt, RawFn fn, void* ctx);

  std::mutex mu_;
  std::atomic<ProgramMap*> table_;
  std::vector<ProgramMap*> retired_;  // guarded by mu_; freed with the cache
  std::atomic<uint64_t> table_bytes_{0};
};

}  // namespace brisa::caching
