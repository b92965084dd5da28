// String caches of the metrics library, and a growable byte buffer.
//
// InternString hands out the one stored copy of a text: recent texts wait in
// a locked map, and once more locked lookups happened than the published
// map holds, they move into a new immutable map that readers find without
// any lock. Entries expire after internStringCacheExpireDuration (a cleaner
// task drops them); texts longer than internStringMaxLen, or all texts with
// internStringDisableCache, bypass the table. The result is a copy the
// caller owns: the cleaner may drop an entry while callers still use it.
//
// FastStringMatcher and FastStringTransformer remember the result of an
// expensive predicate or transformation per input text; entries unused for
// the expiry are dropped, at most once per 61 s per cache, on a miss.
//
// Times come from the library clock (fasttime). The interning functions and
// the caches are safe from any thread; ByteBuffer and its reader are not.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/errors.h"
#include "kit/timer.h"
#include "kit/shared_cell.h"

namespace bytesutil {

// Registers the package's flags on the library's flag set and starts the
// interning cleaner on `clock`. Called by startup::Init; the first call wins.
void Init(kit::Clock& clock);

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// A table of interned texts. The process has one (InternString); tests and
// benchmarks may make their own.
class InternTable {
 public:
  InternTable();
  InternTable(const InternTable&) = delete;
  InternTable& operator=(const InternTable&) = delete;

  std::string Intern(std::string_view s);
  // Drops published entries whose deadline is not after `now` (Unix s).
  void Cleanup(uint64_t now);
  // Published entries (for tests).
  size_t ReadonlySize() const;
  // Entries waiting in the locked map (for tests).
  size_t MutableSize();

 private:
  struct Entry {
    uint64_t deadline;
    std::string s;
  };
  using ReadonlyMap = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

  // The published map as this thread last loaded it, reloaded when a newer
  // one was published.
  const ReadonlyMap& Readonly() const;
  void Publish(std::shared_ptr<const ReadonlyMap> m);
  void MigrateLocked();

  const uint64_t id_;
  std::atomic<uint64_t> generation_{0};
  kit::SharedCell<const ReadonlyMap> readonly_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> mutable_;
  uint64_t mutable_reads_ = 0;
};

// The process's interning table.
InternTable& DefaultInternTable();
std::string InternString(std::string_view s);
inline std::string InternBytes(std::span<const char> b) { return InternString(std::string_view(b.data(), b.size())); }

// Whether a text bypasses every cache.
bool IsSkipCache(std::string_view s);

namespace detail {

// The shared form of the matcher and the transformer.
template <class V>
class FastCache {
 public:
  using Func = std::function<V(std::string_view)>;
  explicit FastCache(Func fn);
  FastCache(const FastCache&) = delete;
  FastCache& operator=(const FastCache&) = delete;

  V Get(std::string_view s);
  size_t size() const;

 private:
  struct Entry {
    std::atomic<uint64_t> last_access;
    V value;
  };
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Entry>, StringHash, std::equal_to<>> m;
  };
  Shard& ShardOf(std::string_view s) { return shards_[StringHash()(s) % kShards]; }
  void MaybeCleanup(uint64_t now);

  Func fn_;
  std::atomic<uint64_t> last_cleanup_;
  Shard shards_[kShards];
};

}  // namespace detail

class FastStringMatcher {
 public:
  explicit FastStringMatcher(std::function<bool(std::string_view)> match) : c_(std::move(match)) {}
  bool Match(std::string_view s) { return c_.Get(s); }
  size_t size() const { return c_.size(); }

 private:
  detail::FastCache<bool> c_;
};

class FastStringTransformer {
 public:
  explicit FastStringTransformer(std::function<std::string(std::string_view)> transform) : c_(std::move(transform)) {}
  std::string Transform(std::string_view s) { return c_.Get(s); }
  size_t size() const { return c_.size(); }

 private:
  detail::FastCache<std::string> c_;
};

// The outcome of a read: bytes moved, whether the input ended, and a
// failure other than the end.
struct ReadResult {
  size_t n = 0;
  bool eof = false;
  kit::Error err;
};

// A source of bytes.
class Source {
 public:
  virtual ~Source() = default;
  virtual ReadResult Read(std::span<char> dst) = 0;
};

// A source with a name that is closed after use.
class ReadCloser : public Source {
 public:
  virtual std::string Path() const = 0;
  virtual void MustClose() = 0;
};

class ByteBuffer {
 public:
  std::vector<char> B;

  void Reset() { B.clear(); }
  // Appends p; returns its size.
  size_t Write(std::string_view p);
  // Appends all that `src` yields; the end of input is success. Returns the
  // bytes added and the error, if another.
  ReadResult ReadFrom(Source& src);
  // Copies dst.size() bytes at `offset`; reading past the end is a fault
  // (logger::Panicf).
  void MustReadAt(std::span<char> dst, int64_t offset) const;
  std::unique_ptr<ReadCloser> NewReader();
  std::string Path() const;
  void MustClose() {}
};

}  // namespace bytesutil
