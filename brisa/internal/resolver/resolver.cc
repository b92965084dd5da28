/*
 * Turns a record's type description into its list of JSON fields. Explore walks the embedded
 * records level by level and gathers candidates, Dominant settles which candidate owns each key,
 * and Build converts the winner's index path into memory offsets that Optimize then merges. The
 * index path ties these steps together: its length is the depth, its order is the field order, and
 * Build walks it again from the top record. ResolveStruct runs this once per type and keeps the
 * result in a process-wide map behind a reader-writer lock.
 */
#include "brisa/internal/resolver/resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "brisa/internal/caching/unicode.h"

namespace brisa::resolver {
namespace {

using rt::Kind;
using rt::TypeRecord;

// A field found while exploring, before conflicts are settled.
struct Candidate {
  std::string name;
  bool tagged = false;
  // For example {1, 0} is the first field of the record embedded at position 1, so a longer path
  // means a deeper field.
  std::vector<int> index;  // field positions from the top record down
  FieldOpts opts = 0;
};

// Whether the annotation's name part is usable as a key.
bool IsValidName(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kPunct = "!#$%&()*+-./:;<=>?@[]^_{|}~ ";
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    uint32_t r = caching::DecodeRune(s, i, &n);
    i += n;
    // The list leaves out the double quote, backslash and comma among others, so a key such as a"b
    // is rejected as a whole. Beyond ASCII, letters and digits pass.
    if (r < 0x80 && kPunct.find(static_cast<char>(r)) != std::string_view::npos) continue;
    if (!caching::IsLetter(r) && !caching::IsDigit(r)) return false;
  }
  return true;
}

bool HasOption(std::string_view opts, std::string_view want) {
  // Whole items are compared, so "strings" does not match "string". With "omitempty,string" the
  // first round sees "omitempty", cuts it with its comma, and the second sees "string".
  while (!opts.empty()) {
    size_t c = opts.find(',');
    std::string_view o = opts.substr(0, c);
    if (o == want) return true;
    if (c == std::string_view::npos) break;
    opts.remove_prefix(c + 1);
  }
  return false;
}

// Walks breadth first: one round of the outer loop handles the records of one depth. Records
// queued during a round wait for the next, so a type is first met at its shallowest depth.
std::vector<Candidate> Explore(const TypeRecord* top) {
  struct Item {
    const TypeRecord* typ;
    std::vector<int> index;
  };
  std::vector<Candidate> fields;
  std::vector<Item> current;
  std::vector<Item> next{{top, {}}};
  std::unordered_map<const TypeRecord*, int> count;
  std::unordered_map<const TypeRecord*, int> next_count;
  std::unordered_set<const TypeRecord*> visited;

  while (!next.empty()) {
    // The records queued last round become the current level, and `count` takes over how often
    // each was reached. Both next containers must then be emptied, since the swaps left older data
    // in them.
    std::swap(current, next);
    next.clear();
    count.swap(next_count);
    next_count.clear();

    for (const Item& f : current) {
      // A record already handled at a shallower depth is skipped. This also ends the walk for a
      // record that embeds a pointer to itself.
      if (!visited.insert(f.typ).second) continue;
      for (size_t i = 0; i < f.typ->NumField(); ++i) {
        const rt::FieldRecord& sf = f.typ->Field(i);
        if (sf.Embedded) {
          const TypeRecord* t = sf.Type;
          if (t->Kind() == Kind::kPointer) t = t->Elem();
          if (!sf.Exported && t->Kind() != Kind::kRecord) continue;
        } else if (!sf.Exported) {
          continue;
        }
        std::string tag = rt::TagGet(sf.Tag, "json");
        if (tag == "-") continue;
        std::string_view tv = tag;
        size_t comma = tv.find(',');
        std::string_view name = tv.substr(0, comma);
        std::string_view options = comma == std::string_view::npos ? std::string_view() : tv.substr(comma + 1);
        // Just the name is cleared; the options still count. A key text a"b with omitempty gives
        // the field's own name and kOmitEmpty.
        if (!IsValidName(name)) name = {};

        std::vector<int> index = f.index;
        index.push_back(static_cast<int>(i));

        const TypeRecord* ft = sf.Type;
        // One unnamed pointer is looked through, so the string option and the embedding test below
        // judge the pointee.
        if (!ft->IsNamed() && ft->Kind() == Kind::kPointer) ft = ft->Elem();

        FieldOpts opts = 0;
        if (HasOption(options, "string") && Stringable(ft)) opts |= kStringize;
        if (HasOption(options, "omitempty")) opts |= kOmitEmpty;

        // A field is a leaf if it has a key of its own, is not embedded, or is not a record. What
        // remains is an embedded record without a key, which is queued for the next level.
        if (!name.empty() || !sf.Embedded || ft->Kind() != Kind::kRecord) {
          Candidate c;
          c.tagged = !name.empty();
          c.name = name.empty() ? std::string(sf.Name) : std::string(name);
          c.index = std::move(index);
          c.opts = opts;
          fields.push_back(c);
          // A record reached more than once at this depth exposes each of
          // its fields twice, so the conflict rule drops them.
          auto it = count.find(f.typ);
          if (it != count.end() && it->second > 1) fields.push_back(std::move(c));
          continue;
        }
        // The type is queued on its first sighting with that path, and later sightings just raise
        // the count. If two wrappers each embed one record, it is walked once with count 2.
        if (++next_count[ft] == 1) next.push_back({ft, std::move(index)});
      }
    }
  }
  return fields;
}

// Sorting puts the strongest candidate of each name first: shallowest, then tagged. Comparing the
// first two of a group is therefore enough to detect a tie.
std::vector<Candidate> Dominant(std::vector<Candidate> fields) {
  std::sort(fields.begin(), fields.end(), [](const Candidate& a, const Candidate& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return a.index < b.index;
  });
  std::vector<Candidate> out;
  for (size_t i = 0; i < fields.size();) {
    size_t j = i + 1;
    while (j < fields.size() && fields[j].name == fields[i].name) ++j;
    // Two untagged fields at {0, 0} and {1, 0} tie, and the key is dropped. If one is tagged it
    // sorts first, the flags differ, and it is kept.
    bool tie =
        j - i > 1 && fields[i].index.size() == fields[i + 1].index.size() && fields[i].tagged == fields[i + 1].tagged;
    if (!tie) out.push_back(std::move(fields[i]));
    i = j;
  }
  // The first sort left the fields in name order; this one restores declaration order, with {0, 1}
  // before {1, 0}.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
  return out;
}

// Merges plain offsets into the following pointer step (or a final plain
// step).
std::vector<Offset> Optimize(const std::vector<Offset>& path) {
  // A plain 16 followed by a dereference at 8 and a plain 4 becomes a dereference at 24 and a
  // plain 4, because `sum` restarts at each pointee.
  std::vector<Offset> out;
  uintptr_t sum = 0;
  for (const Offset& o : path) {
    sum += o.Size;
    if (o.Kind == kOffsetDeref) {
      out.push_back({sum, kOffsetDeref, o.Type, o.Ptr});
      sum = 0;
    }
  }
  // A trailing sum of zero adds no step, except when the path would be empty: a first field at
  // offset 0 still gets one plain step.
  if (sum != 0 || out.empty()) out.push_back({sum, kOffsetPlain, nullptr, nullptr});
  return out;
}

FieldMeta Build(const TypeRecord* top, const Candidate& c) {
  FieldMeta fm;
  fm.Name = c.name;
  fm.Opts = c.opts;
  std::vector<Offset> path;
  const TypeRecord* cur = top;
  const TypeRecord* last = nullptr;
  for (int pos : c.index) {
    const rt::FieldRecord& f = cur->Field(static_cast<size_t>(pos));
    last = f.Type;
    if (f.Type->Kind() == Kind::kPointer) {
      path.push_back({f.Offset, kOffsetDeref, f.Type->Elem(), f.Type});
      // The next index position counts within the pointee, so the walk moves on to the pointed-to
      // record.
      cur = f.Type->Elem();
    } else {
      path.push_back({f.Offset, kOffsetPlain, nullptr, nullptr});
      cur = f.Type;
    }
  }
  // The field itself being a pointer is part of its value, not of the way
  // to it.
  if (!path.empty() && path.back().Kind == kOffsetDeref) {
    path.back() = {path.back().Size, kOffsetPlain, nullptr, nullptr};
  }
  fm.Type = last;
  fm.Path = Optimize(path);
  return fm;
}

std::vector<FieldMeta> Resolve(const TypeRecord* vt) {
  std::vector<FieldMeta> out;
  if (vt == nullptr || vt->Kind() != Kind::kRecord) return out;
  for (const Candidate& c : Dominant(Explore(vt))) out.push_back(Build(vt, c));
  return out;
}

struct Cache {
  // Guards the map alone. The lists are const once stored and are read without the lock.
  std::shared_mutex mu;
  std::unordered_map<const TypeRecord*, std::unique_ptr<const std::vector<FieldMeta>>> m;
};

Cache& TheCache() {
  static auto* c = new Cache;  // lives for the process: lists are handed out by reference
  return *c;
}

}  // namespace

std::string FieldMeta::String() const {
  std::string path;
  for (size_t i = 0; i < Path.size(); ++i) {
    if (i > 0) path += '.';
    const Offset& o = Path[i];
    if (o.Kind == kOffsetDeref) {
      path += fmt::format("{}.(*{})", o.Size, o.Type ? o.Type->String() : "<nil>");
    } else {
      path += fmt::format("{}", o.Size);
    }
  }
  std::string opts;
  if (Stringize()) opts += "string";
  if (OmitEmpty()) {
    if (!opts.empty()) opts += ',';
    opts += "omitempty";
  }
  return fmt::format("{{Field \"{}\" @ {}, opts={}, type={}}}", Name, path, opts, Type ? Type->String() : "<nil>");
}

const std::vector<FieldMeta>& ResolveStruct(const rt::TypeRecord* vt) {
  Cache& c = TheCache();
  {
    std::shared_lock<std::shared_mutex> lock(c.mu);
    auto it = c.m.find(vt);
    if (it != c.m.end()) return *it->second;
  }
  // Another thread may have stored the list between the two locks, hence the second lookup.
  // Resolve runs under the exclusive lock, so it must not call ResolveStruct, as this mutex is not
  // recursive.
  std::unique_lock<std::shared_mutex> lock(c.mu);
  auto it = c.m.find(vt);
  if (it != c.m.end()) return *it->second;
  auto list = std::make_unique<const std::vector<FieldMeta>>(Resolve(vt));
  const std::vector<FieldMeta>& ref = *list;
  c.m.emplace(vt, std::move(list));
  return ref;
}

// Judges the kind and not the C++ type. A pointer is refused here, so Explore strips it before
// asking.
bool Stringable(const TypeRecord* t) {
  switch (t->Kind()) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kUintptr:
    case Kind::kFloat32:
    case Kind::kFloat64:
    case Kind::kString:
      return true;
    default:
      return false;
  }
}

}  // namespace brisa::resolver
