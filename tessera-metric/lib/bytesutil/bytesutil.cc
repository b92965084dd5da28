/*
 * Implements the interning table, the per-text result caches and the byte buffer. Interning looks
 * in the published map through a reference kept per thread, and goes to the locked map on a miss;
 * publishing replaces the whole map and raises a generation number that tells threads to reload.
 * The result caches are split into shards with a lock each. Both read their limits from flags
 * registered on first use.
 */
#include "lib/bytesutil/bytesutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stop_token>

#include "kit/chan.h"
#include "kit/flags.h"
#include "kit/forever.h"
#include "kit/tasks.h"
#include "lib/fasttime/fasttime.h"
#include "lib/flagutil/flagutil.h"
#include "lib/logger/logger.h"
#include "lib/timeutil/timeutil.h"

namespace bytesutil {
namespace {

struct Flags {
  explicit Flags(kit::FlagSet& fs)
      : max_len(fs.Int("internStringMaxLen", 500,
                       "The maximum length for strings to intern. A lower limit may save memory at the cost of "
                       "higher CPU usage")),
        disable_cache(fs.Bool("internStringDisableCache", false,
                              "Whether to disable caches for interned strings. This may reduce memory usage at the "
                              "cost of higher CPU usage")),
        expire(fs.DurationFlag("internStringCacheExpireDuration", std::chrono::minutes(6),
                               "The expiry duration for caches for interned strings")) {}
  // References to the flags' own values, so a flag set later takes effect at the next read.
  const int64_t& max_len;
  const bool& disable_cache;
  const kit::Duration& expire;
};

const Flags& F() {
  static kit::Forever<Flags> flags(flagutil::CommandLine());
  return flags.value;
}

// The expiry in whole seconds, to the nearest second.
uint64_t ExpireSecondsRounded() {
  const double s = std::chrono::duration<double>(F().expire).count();
  return s <= 0 ? 0 : static_cast<uint64_t>(std::llround(s));
}

// An expiry of 1.5 s gives 1 here and 2 in ExpireSecondsRounded.
uint64_t ExpireSecondsTruncated() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(F().expire).count();
  return s <= 0 ? 0 : static_cast<uint64_t>(s);
}

// Starts at 1 because 0 marks a thread's unused slot. Numbers are not reused, so a new table at
// the address of a destroyed one is not mistaken for it.
std::atomic<uint64_t> next_table_id{1};

}  // namespace

bool IsSkipCache(std::string_view s) {
  const Flags& f = F();
  return f.disable_cache || static_cast<int64_t>(s.size()) > f.max_len;
}

InternTable::InternTable() : id_(next_table_id.fetch_add(1)), readonly_(std::make_shared<const ReadonlyMap>()) {}

// The result stays valid until this thread's next call for any table, since that call may replace
// the slot's map.
const InternTable::ReadonlyMap& InternTable::Readonly() const {
  // Each thread keeps a reference to the map it last loaded, so that a hit
  // costs one atomic load of the generation and no reference counting.
  struct Slot {
    uint64_t table_id = 0;
    uint64_t generation = 0;
    std::shared_ptr<const ReadonlyMap> map;
  };
  // One slot per thread serves all tables, hence the table id in it.
  thread_local Slot slot;
  // The generation is read before the map. If a publish falls between, the slot holds a newer map
  // under an older number and reloads next time; the other order could keep a stale map under the
  // new number.
  const uint64_t g = generation_.load(std::memory_order_acquire);
  if (slot.table_id != id_ || slot.generation != g || !slot.map) {
    slot.map = readonly_.Load();
    slot.generation = g;
    slot.table_id = id_;
  }
  return *slot.map;
}

void InternTable::Publish(std::shared_ptr<const ReadonlyMap> m) {
  readonly_.Store(std::move(m));
  // Raised after the store, so a thread that sees the new number also finds the new map.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::string InternTable::Intern(std::string_view s) {
  if (IsSkipCache(s)) return std::string(s);
  {
    const ReadonlyMap& ro = Readonly();
    if (auto it = ro.find(s); it != ro.end()) return it->second.s;
  }
  std::lock_guard lock(mu_);
  std::string result;
  if (auto it = mutable_.find(s); it != mutable_.end()) {
    result = it->second;
  } else {
    // Another task may have published meanwhile.
    std::shared_ptr<const ReadonlyMap> ro = readonly_.Load();
    if (auto rit = ro->find(s); rit != ro->end()) {
      result = rit->second.s;
    } else {
      result = std::string(s);
      mutable_.emplace(result, result);
    }
  }
  // Counts lookups that found nothing in the thread's published map, inserts included. With 1 text
  // published, the second such lookup migrates; the copying cost is thus spread over at least as
  // many lookups as there are entries.
  mutable_reads_++;
  if (mutable_reads_ > readonly_.Load()->size()) {
    MigrateLocked();
    mutable_reads_ = 0;
  }
  return result;
}

// The caller holds mu_. Readers of the old map keep it alive through their own references, so it
// is copied and never changed in place.
void InternTable::MigrateLocked() {
  std::shared_ptr<const ReadonlyMap> ro = readonly_.Load();
  auto m = std::make_shared<ReadonlyMap>();
  m->reserve(ro->size() + mutable_.size());
  *m = *ro;
  // The deadline is fixed here; later hits do not extend it.
  const uint64_t deadline = fasttime::UnixTimestamp() + ExpireSecondsRounded();
  for (auto& [k, v] : mutable_) m->emplace(k, Entry{deadline, std::move(v)});
  mutable_.clear();
  Publish(std::move(m));
}

void InternTable::Cleanup(uint64_t now) {
  std::shared_ptr<const ReadonlyMap> ro = readonly_.Load();
  // Looks first, so that a run with nothing due neither copies the map nor makes every thread
  // reload it.
  const bool expired = std::any_of(ro->begin(), ro->end(), [now](const auto& e) { return e.second.deadline <= now; });
  if (!expired) return;
  auto m = std::make_shared<ReadonlyMap>();
  for (const auto& [k, e] : *ro) {
    if (e.deadline > now) m->emplace(k, e);
  }
  Publish(std::move(m));
}

size_t InternTable::ReadonlySize() const { return readonly_.Load()->size(); }

size_t InternTable::MutableSize() {
  std::lock_guard lock(mu_);
  return mutable_.size();
}

InternTable& DefaultInternTable() {
  static kit::Forever<InternTable> table;
  return table.value;
}

std::string InternString(std::string_view s) { return DefaultInternTable().Intern(s); }

void Init(kit::Clock& clock) {
  static std::once_flag once;
  std::call_once(once, [&clock] {
    // Registers the flags before the expiry is read below.
    F();
    // Taken once: a later change of the flag alters new deadlines but not this period. With the
    // default of 6 minutes the cleaner runs about every 3.
    const kit::Duration period = timeutil::AddJitterToDuration(F().expire) / 2;
    kit::Ticker tick = kit::NewTicker(period, clock);
    kit::Go("metric/intern_cleaner", [tick](std::stop_token stop) {
      kit::Chan<kit::Unit> stopped = kit::MakeChan<kit::Unit>(0);
      std::stop_callback close_on_stop(stop, [stopped] { stopped.Close(); });
      while (!stop.stop_requested()) {
        kit::Select(kit::RecvCase(tick.C(), [] { DefaultInternTable().Cleanup(fasttime::UnixTimestamp()); }),
                    kit::RecvCase(stopped));
      }
      tick.Stop();
    });
  });
}

namespace detail {

template <class V>
FastCache<V>::FastCache(Func fn) : fn_(std::move(fn)), last_cleanup_(fasttime::UnixTimestamp()) {}

template <class V>
V FastCache<V>::Get(std::string_view s) {
  if (IsSkipCache(s)) return fn_(s);
  const uint64_t ct = fasttime::UnixTimestamp();
  Shard& shard = ShardOf(s);
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.m.find(s); it != shard.m.end()) {
      Entry& e = *it->second;
      // The access time is refreshed at most once per 10 s, so hits rarely
      // write shared memory.
      if (e.last_access.load(std::memory_order_relaxed) + 10 < ct) e.last_access.store(ct, std::memory_order_relaxed);
      return e.value;
    }
  }
  // Runs without a lock, so a slow function does not block the shard. Threads that miss the same
  // text together may each call it, and the last result stored stays.
  V v = fn_(s);
  auto e = std::make_shared<Entry>();
  e->last_access.store(ct, std::memory_order_relaxed);
  e->value = v;
  {
    std::unique_lock lock(shard.mu);
    shard.m.insert_or_assign(std::string(s), std::move(e));
  }
  // Called after the shard's lock is released, because the cleanup locks the shards in turn, this
  // one included.
  MaybeCleanup(ct);
  return v;
}

template <class V>
void FastCache<V>::MaybeCleanup(uint64_t now) {
  uint64_t last = last_cleanup_.load();
  // With the last cleanup at 100, a miss at 161 does nothing and one at 162 cleans. The exchange
  // lets one of several racing threads do it.
  if (last + 61 >= now || !last_cleanup_.compare_exchange_strong(last, now)) return;
  const uint64_t expire = ExpireSecondsTruncated();
  // Keeps the unsigned subtraction below from wrapping.
  if (now < expire) return;
  const uint64_t oldest = now - expire;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    std::erase_if(shard.m, [oldest](const auto& kv) { return kv.second->last_access.load() < oldest; });
  }
}

template <class V>
size_t FastCache<V>::size() const {
  // Shards are counted one after another, so under concurrent use the sum is no snapshot.
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.m.size();
  }
  return n;
}

// The template bodies are in this file, so another value type needs its own line here.
template class FastCache<bool>;
template class FastCache<std::string>;

}  // namespace detail

// p must not point into B, as the resize may move the storage before the copy.
size_t ByteBuffer::Write(std::string_view p) {
  const size_t at = B.size();
  B.resize(at + p.size());
  if (!p.empty()) std::memcpy(B.data() + at, p.data(), p.size());
  return p.size();
}

ReadResult ByteBuffer::ReadFrom(Source& src) {
  const size_t l0 = B.size();
  if (B.capacity() < 4096) B.reserve(4096);
  size_t filled = l0;
  B.resize(B.capacity());
  ReadResult out;
  for (;;) {
    // Grows when less is free than filled. Reading 10000 bytes in pieces of 3000 from a 4096 byte
    // start, the size goes to 8192, 16384 and 32768 before the second, third and fourth reads.
    if (B.size() - filled < filled) B.resize(2 * B.size());
    ReadResult r = src.Read(std::span<char>(B.data() + filled, B.size() - filled));
    // Counted before the error check, so bytes that arrive with an error are kept.
    filled += r.n;
    if (r.err) {
      out.err = r.err;
      break;
    }
    if (r.eof) break;
  }
  // Cuts off the unused tail, on errors too.
  B.resize(filled);
  out.n = filled - l0;
  return out;
}

void ByteBuffer::MustReadAt(std::span<char> dst, int64_t offset) const {
  if (offset < 0) {
    logger::Panicf("BUG: cannot read at negative offset={}", offset);
    return;
  }
  // An offset equal to the size passes: an empty dst is then fine, any other ends in the EOF fault
  // below.
  if (static_cast<uint64_t>(offset) > B.size()) {
    logger::Panicf("BUG: too big offset={}; cannot exceed len(bb.B)={}", offset, B.size());
    return;
  }
  const size_t n = std::min(dst.size(), B.size() - static_cast<size_t>(offset));
  if (n > 0) std::memcpy(dst.data(), B.data() + offset, n);
  if (n < dst.size()) {
    logger::Panicf("BUG: EOF occurred after reading {} bytes out of {} bytes at offset {}", n, dst.size(), offset);
  }
}

namespace {

// Borrows the buffer, which must outlive the reader until MustClose. Bytes appended in the
// meantime are seen by later reads.
class BufferReader final : public ReadCloser {
 public:
  explicit BufferReader(ByteBuffer* bb) : bb_(bb) {}
  ReadResult Read(std::span<char> dst) override {
    ReadResult r;
    if (bb_ == nullptr) {
      r.eof = !dst.empty();
      return r;
    }
    // The minimum gives 0 when the buffer was cut shorter than the offset, where a plain
    // subtraction would wrap.
    const size_t avail = bb_->B.size() - std::min(bb_->B.size(), read_offset_);
    r.n = std::min(dst.size(), avail);
    if (r.n > 0) std::memcpy(dst.data(), bb_->B.data() + read_offset_, r.n);
    read_offset_ += r.n;
    // The end is reported with a short read: "hello" into 10 bytes gives 5 and eof, into exactly 5
    // no eof until the next read.
    r.eof = r.n < dst.size();
    return r;
  }
  std::string Path() const override { return bb_ != nullptr ? bb_->Path() : std::string(); }
  void MustClose() override {
    bb_ = nullptr;
    read_offset_ = 0;
  }

 private:
  ByteBuffer* bb_;
  size_t read_offset_ = 0;
};

}  // namespace

std::unique_ptr<ReadCloser> ByteBuffer::NewReader() { return std::make_unique<BufferReader>(this); }

std::string ByteBuffer::Path() const { return fmt::format("ByteBuffer/{}/mem", static_cast<const void*>(this)); }

}  // namespace bytesutil
