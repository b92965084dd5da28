/*
 * Walks a map's entries for the encoder, either in the map's own order or sorted by key text. In
 * sorted mode the start call reads the whole map up front, gives each entry a pair with its key
 * text, sorts pointers to the pairs and then serves them by index. In the other mode the map's own
 * iterator does the stepping and ki stays at -1. Iterators are reused through a locked free list,
 * so a caller that has stopped one must not touch it again.
 */
#include "brisa/internal/encoder/alg/mapiter.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/native/native.h"

namespace brisa::alg {

// ---- Pool ----

namespace {

// Iterators whose pair storage grew beyond this are not kept: one huge map
// should not pin its pair list for the life of the process.
constexpr size_t kMaxPooledPairs = 1 << 16;
constexpr size_t kMaxPooledIterators = 64;

// mu guards free. Entries in free have already been through Reset, so a taker need not clear them.
struct IteratorPool {
  std::mutex mu;
  std::vector<MapIterator*> free;
};

IteratorPool& Pool() {
  static auto* p = new IteratorPool();  // never destroyed
  return *p;
}

MapIterator* NewIterator() {
  IteratorPool& p = Pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.free.empty()) {
      MapIterator* it = p.free.back();
      p.free.pop_back();
      return it;
    }
  }
  return new MapIterator();
}

// clear() drops the pairs and their owned texts but keeps the vectors' capacity for the next use.
// order has to be emptied along with kv, since it points into it.
void Reset(MapIterator* it) {
  it->It.Key = nullptr;
  it->It.Value = nullptr;
  std::memset(it->It.state, 0, sizeof(it->It.state));
  it->kv.clear();
  it->order.clear();
  it->ki = 0;
  it->type = nullptr;
}

}  // namespace

void IteratorStop(MapIterator* it) {
  if (it == nullptr) return;
  // Capacity is tested rather than size, because it is the capacity that would stay allocated in
  // the pool.
  if (it->kv.capacity() > kMaxPooledPairs) {
    delete it;
    return;
  }
  Reset(it);
  IteratorPool& p = Pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.free.size() < kMaxPooledIterators) {
      p.free.push_back(it);
      return;
    }
  }
  delete it;
}

// ---- Key texts ----

namespace {

void SetRoom(MapPair* pair, int64_t n) {
  pair->kp = pair->m;
  pair->kn = n;
}

void SetOwned(MapPair* pair, std::string text) {
  // The move must come before data() is read: a short string may keep its characters inside the
  // object, so a pointer taken from text would not point into owned.
  pair->owned = std::move(text);
  pair->kp = pair->owned.data();
  pair->kn = static_cast<int64_t>(pair->owned.size());
}

// Size picks the width, so the plain int kind works with 4 or 8 bytes. The byte 0xFF reads as -1
// here and as 255 in UnsignedOf.
int64_t SignedOf(const rt::TypeRecord* kt, const void* key) {
  switch (kt->Size) {
    case 1:
      return *static_cast<const int8_t*>(key);
    case 2:
      return *static_cast<const int16_t*>(key);
    case 4:
      return *static_cast<const int32_t*>(key);
    default:
      return *static_cast<const int64_t*>(key);
  }
}

uint64_t UnsignedOf(const rt::TypeRecord* kt, const void* key) {
  switch (kt->Size) {
    case 1:
      return *static_cast<const uint8_t*>(key);
    case 2:
      return *static_cast<const uint16_t*>(key);
    case 4:
      return *static_cast<const uint32_t*>(key);
    default:
      return *static_cast<const uint64_t*>(key);
  }
}

bool OffersText(const rt::TypeRecord* t) { return t->FormOffer(rt::Form::kMarshalText) != rt::Offer::kNone; }

// Fills the pair's key text. The text is the one the unsorted form writes
// for the same key, so sorting never changes what a key looks like.
kit::Error KeyText(const rt::TypeRecord* kt, const void* key, MapPair* pair) {
  // A type's own text form comes first, as in the unsorted form.
  if (OffersText(kt)) {
    std::string text;
    kit::Error err = kt->CallMarshal(rt::Form::kMarshalText, key, &text);
    if (err) return err;
    SetOwned(pair, std::move(text));
    return {};
  }
  switch (kt->Kind()) {
    case rt::Kind::kString: {
      const rt::StringOps* ops = kt->string_ops();
      pair->kp = ops->data(key);
      pair->kn = static_cast<int64_t>(ops->size(key));
      return {};
    }
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      SetRoom(pair, native::I64toa(pair->m, SignedOf(kt, key)));
      return {};
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
    case rt::Kind::kUintptr:
      SetRoom(pair, native::U64toa(pair->m, UnsignedOf(kt, key)));
      return {};
    case rt::Kind::kBool: {
      bool b = *static_cast<const bool*>(key);
      pair->kp = b ? "true" : "false";
      pair->kn = b ? 4 : 5;
      return {};
    }
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64: {
      double v = kt->Kind() == rt::Kind::kFloat32 ? *static_cast<const float*>(key) : *static_cast<const double*>(key);
      if (!std::isfinite(v)) return vars::ErrFloatNaNInf();
      // Negative zero also compares equal to 0, so both zeros get the text 0.
      if (v == 0) {
        pair->m[0] = '0';
        SetRoom(pair, 1);
      } else if (kt->Kind() == rt::Kind::kFloat32) {
        // Widening first would bring in extra digits: the float 0.1 is 0.10000000149011612 as a
        // double.
        SetRoom(pair, native::F32toa(pair->m, *static_cast<const float*>(key)));
      } else {
        SetRoom(pair, native::F64toa(pair->m, v));
      }
      return {};
    }
    case rt::Kind::kPointer: {
      const rt::TypeRecord* e = kt->Elem();
      if (e != nullptr && OffersText(e)) {
        const rt::PointerOps* ops = kt->pointer_ops();
        const void* target = ops != nullptr ? ops->deref(key) : nullptr;
        // A null pointer gets the empty text instead of a call on a null target, so such keys sort
        // first.
        if (target == nullptr) {
          pair->kp = "";
          pair->kn = 0;
          return {};
        }
        std::string text;
        kit::Error err = e->CallMarshal(rt::Form::kMarshalText, target, &text);
        if (err) return err;
        SetOwned(pair, std::move(text));
        return {};
      }
      break;
    }
    default:
      break;
  }
  return vars::ErrorUnsupportedType(kt);
}

}  // namespace

// ---- Sorting ----

namespace {

// Byte d of the pair's key, or -1 past its end.
inline int ByteAt(const MapPair* p, size_t d) {
  // The -1 lies below every byte value, so at d = 1 the key "a" gives -1 and sorts before "ab".
  return d < static_cast<size_t>(p->kn) ? static_cast<unsigned char>(p->kp[d]) : -1;
}

// Whether a's key is below b's, comparing from byte d on.
inline bool LessFrom(const MapPair* a, const MapPair* b, size_t d) {
  size_t na = static_cast<size_t>(a->kn);
  size_t nb = static_cast<size_t>(b->kn);
  size_t n = na < nb ? na : nb;
  // The bytes before d must already be equal. Once the shorter key has ended, length alone
  // decides.
  if (d < n) {
    int c = std::memcmp(a->kp + d, b->kp + d, n - d);
    if (c != 0) return c < 0;
  }
  return na < nb;
}

inline int Median3(int a, int b, int c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return b;
}

// Returns a byte value, not an index. It comes from one of the keys, so the middle part of the
// split is never empty and each pass makes progress. With n = 80 the samples sit at 0, 10, 20, 30,
// 40, 50, 59, 69 and 79.
int Pivot(MapPair** kv, size_t n, size_t d) {
  if (n <= 40) return Median3(ByteAt(kv[0], d), ByteAt(kv[n / 2], d), ByteAt(kv[n - 1], d));
  size_t s = n / 8;
  size_t m = n / 2;
  int a = Median3(ByteAt(kv[0], d), ByteAt(kv[s], d), ByteAt(kv[2 * s], d));
  int b = Median3(ByteAt(kv[m - s], d), ByteAt(kv[m], d), ByteAt(kv[m + s], d));
  int c = Median3(ByteAt(kv[n - 1 - s], d), ByteAt(kv[n - 1], d), ByteAt(kv[n - 1 - 2 * s], d));
  return Median3(a, b, c);
}

void InsertionSort(MapPair** kv, size_t n, size_t d) {
  for (size_t i = 1; i < n; i++) {
    for (size_t j = i; j > 0 && LessFrom(kv[j], kv[j - 1], d); j--) std::swap(kv[j], kv[j - 1]);
  }
}

// Restores the max-heap below lo, with hi exclusive. Comparing from byte 0 is right at any radix
// depth, as it only reads the shared prefix again.
void SiftDown(MapPair** kv, size_t lo, size_t hi, size_t first) {
  size_t root = lo;
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= hi) return;
    if (child + 1 < hi && LessFrom(kv[first + child], kv[first + child + 1], 0)) child++;
    if (!LessFrom(kv[first + root], kv[first + child], 0)) return;
    std::swap(kv[first + root], kv[first + child]);
    root = child;
  }
}

void HeapSort(MapPair** kv, size_t n) {
  for (size_t i = n / 2; i-- > 0;) SiftDown(kv, i, n, 0);
  for (size_t i = n; i-- > 1;) {
    std::swap(kv[0], kv[i]);
    SiftDown(kv, 0, i, 0);
  }
}

// Three-way radix quicksort on byte d.
void RadixQsort(MapPair** kv, size_t n, size_t d, int max_depth) {
  while (n > 11) {
    // Each pass costs one unit, even when it only steps over a shared byte. 100 keys with a
    // 20-byte common prefix start with 14 units, spend them on the first 14 bytes and finish here.
    if (max_depth == 0) {
      HeapSort(kv, n);
      return;
    }
    int c = Pivot(kv, n, d);
    size_t lt = 0;
    size_t i = 0;
    size_t gt = n;
    // Keys before lt are below c, those from lt to i equal it, those from gt on are above it, and
    // those between i and gt are still unread.
    while (i < gt) {
      int b = ByteAt(kv[i], d);
      if (b < c) {
        std::swap(kv[lt], kv[i]);
        lt++;
        i++;
      } else if (b > c) {
        gt--;
        // i stays put, because the key swapped in from the back has not been read yet.
        std::swap(kv[i], kv[gt]);
      } else {
        i++;
      }
    }
    max_depth--;
    size_t front = lt;
    size_t middle = gt - lt;
    size_t back = n - gt;
    // No byte is below -1, so front is 0 here and only the longer keys are left to sort.
    if (c == -1) {
      // The middle keys end before byte d: they are equal and in place.
      if (front < back) {
        RadixQsort(kv, front, d, max_depth);
        kv += gt;
        n = back;
      } else {
        RadixQsort(kv + gt, back, d, max_depth);
        n = front;
      }
      continue;
    }
    // The two smaller parts recurse and the largest continues in this loop, so a recursive call
    // gets at most half of the keys and the stack stays shallow.
    if (front >= middle && front >= back) {
      RadixQsort(kv + lt, middle, d + 1, max_depth);
      RadixQsort(kv + gt, back, d, max_depth);
      n = front;
    } else if (middle >= back) {
      RadixQsort(kv, front, d, max_depth);
      RadixQsort(kv + gt, back, d, max_depth);
      kv += lt;
      n = middle;
      d++;
    } else {
      RadixQsort(kv, front, d, max_depth);
      RadixQsort(kv + lt, middle, d + 1, max_depth);
      kv += gt;
      n = back;
    }
  }
  InsertionSort(kv, n, d);
}

int BitLen(size_t n) {
  int b = 0;
  while (n != 0) {
    b++;
    n >>= 1;
  }
  return b;
}

}  // namespace

void SortPairs(MapPair** pairs, size_t n) {
  if (n > 1) RadixQsort(pairs, n, 0, 2 * BitLen(n));
}

// ---- Iteration ----

kit::Result<MapIterator*> IteratorStart(const rt::TypeRecord* map_type, const void* map, uint64_t opts) {
  const rt::MapTypeRecord* mt = rt::AsMap(map_type);
  if (mt == nullptr || mt->map_ops() == nullptr) return vars::ErrorUnsupportedType(map_type);
  const rt::MapOps* ops = mt->map_ops();
  MapIterator* it = NewIterator();
  it->type = mt;
  if (map == nullptr) {  // no map at all: nothing to walk
    it->ki = 0;
    return it;
  }
  ops->begin(map, &it->It);
  size_t count = ops->size(map);
  if (count == 0 || !(opts & encoder::SortMapKeys)) {
    it->ki = -1;
    return it;
  }
  // Pairs must not move once made: integer key texts point into them.
  it->kv.reserve(count);
  it->order.reserve(count);
  const rt::TypeRecord* kt = mt->Key();
  // The size test keeps emplace_back within the reserved capacity, so kv cannot reallocate and
  // leave kp or order dangling.
  while (it->It.Key != nullptr && it->kv.size() < count) {
    MapPair& pair = it->kv.emplace_back();
    pair.v = it->It.Value;
    kit::Error err = KeyText(kt, it->It.Key, &pair);
    if (err) {
      IteratorStop(it);
      return err;
    }
    ops->next(&it->It);
  }
  for (MapPair& p : it->kv) it->order.push_back(&p);
  SortPairs(it->order.data(), it->order.size());
  // The first pair is handed out right below, so the next one to serve is index 1.
  it->ki = 1;
  it->It.Key = it->order[0];
  it->It.Value = it->order[0]->v;
  return it;
}

// Past the end in sorted mode ki stops at order.size(), so further calls keep giving nulls.
void IteratorNext(MapIterator* it) {
  if (it->ki < 0) {
    it->type->map_ops()->next(&it->It);
    return;
  }
  if (static_cast<size_t>(it->ki) < it->order.size()) {
    MapPair* p = it->order[static_cast<size_t>(it->ki)];
    it->It.Key = p;
    it->It.Value = p->v;
    it->ki++;
    return;
  }
  it->It.Key = nullptr;
  it->It.Value = nullptr;
}

}  // namespace brisa::alg
