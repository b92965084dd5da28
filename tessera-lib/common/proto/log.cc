#include "common/proto/log.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/proto/wire.h"

namespace proto {

namespace {

using wire::DelimitedLen;
using wire::PutHeaderBack;
using wire::PutStringFwd;
using wire::PutVarintFwd;
using wire::VarintLen;

// Tag bytes: field number << 3 | wire type.
constexpr uint8_t kTag1Bytes = 0x0A;
constexpr uint8_t kTag2Bytes = 0x12;
constexpr uint8_t kTag3Bytes = 0x1A;
constexpr uint8_t kTag4Bytes = 0x22;
constexpr uint8_t kTag5Bytes = 0x2A;
constexpr uint8_t kTagTime = 0x08;
constexpr uint8_t kTagTimeNs = 0x1D;

// ---------------------------------------------------------------------------
// Sizes

inline int64_t StringFieldSize(std::string_view s) { return s.empty() ? 0 : DelimitedLen(s.size()); }

inline int64_t KeyValueSize(std::string_view k, std::string_view v) { return StringFieldSize(k) + StringFieldSize(v); }

inline int64_t LogSize(const Log& m) {
  int64_t n = 0;
  if (m.Time != 0) n += 1 + VarintLen(static_cast<uint64_t>(m.Time));
  for (const LogContent& c : m.Contents) n += DelimitedLen(KeyValueSize(c.Key, c.Text()));
  if (m.OptionalTimeNs) n += 5;
  return n;
}

inline int64_t LogGroupSize(const LogGroup& m) {
  int64_t n = 0;
  for (const auto& l : m.Logs) n += DelimitedLen(l ? LogSize(*l) : 0);
  n += StringFieldSize(m.Source);
  for (const auto& t : m.LogTags) n += DelimitedLen(t ? KeyValueSize(t->Key, t->Value) : 0);
  n += StringFieldSize(m.FileName);
  n += StringFieldSize(m.ContextFlow);
  return n;
}

inline int64_t LogGroupListSize(const LogGroupList& m) {
  int64_t n = 0;
  for (const auto& g : m.LogGroups) n += DelimitedLen(g ? LogGroupSize(*g) : 0);
  return n;
}

// ---------------------------------------------------------------------------
// Encoders. A buffer is filled from its end backwards, one message at a time:
// a record, a tag or a whole group is measured first (its data then sits in
// the cache), checked against the room left in front of the part already
// written, and written forwards into exactly that room; the list puts each
// group's length and tag in front of it. Groups thus stream through memory
// forwards, which the hardware prefetcher follows, and nothing needs a
// bounds check per field. The bytes are the same as those of a pure
// back-to-front encoder.
//
// The Put* functions write forwards without bounds checks and return the
// end; the Encode*Back functions return the start of what they wrote, or
// null when it does not fit in front of p (`start` is the buffer's first
// byte), so a buffer smaller than the encoding is an error, never a write
// out of bounds.

inline uint8_t* PutKeyValue(uint8_t* p, std::string_view key, std::string_view value) {
  if (!key.empty()) p = PutStringFwd(p, kTag1Bytes, key);
  if (!value.empty()) p = PutStringFwd(p, kTag2Bytes, value);
  return p;
}

inline uint8_t* PutTimeNs(uint8_t* p, const Log_TimeNs& m) {
  p[0] = kTagTimeNs;
  p[1] = static_cast<uint8_t>(m.TimeNs);
  p[2] = static_cast<uint8_t>(m.TimeNs >> 8);
  p[3] = static_cast<uint8_t>(m.TimeNs >> 16);
  p[4] = static_cast<uint8_t>(m.TimeNs >> 24);
  return p + 5;
}

inline uint8_t* PutLog(uint8_t* p, const Log& m) {
  if (m.Time != 0) {
    *p++ = kTagTime;
    p = PutVarintFwd(p, static_cast<uint64_t>(m.Time));
  }
  for (const LogContent& c : m.Contents) {
    const std::string_view value = c.Text();
    *p++ = kTag2Bytes;
    p = PutVarintFwd(p, static_cast<uint64_t>(KeyValueSize(c.Key, value)));
    p = PutKeyValue(p, c.Key, value);
  }
  if (m.OptionalTimeNs) p = PutTimeNs(p, *m.OptionalTimeNs);
  return p;
}

// The group writer asks for what the records ahead of it will need, one
// level deeper the nearer a record is, each level found through the one
// asked for before (so no request waits for memory): the record itself,
// then its content list, then the bytes of its long values. Records come
// back from the harvester's pool long after they were written, so none of
// it is cached.
constexpr size_t kPrefetchRecordAhead = 24;
constexpr size_t kPrefetchContentsAhead = 16;
constexpr size_t kPrefetchStringsAhead = 8;

inline void PrefetchContents(const Log* l) {
  if (l && !l->Contents.empty()) {
    const char* p = reinterpret_cast<const char*>(l->Contents.data());
    const size_t n = l->Contents.size() * sizeof(LogContent);
    for (size_t off = 0; off < n && off < 512; off += 64) __builtin_prefetch(p + off);
  }
}

inline void PrefetchStrings(const Log* l) {
  if (!l) return;
  for (const LogContent& c : l->Contents) {
    const std::string_view value = c.Text();
    if (value.size() > 15) {
      for (size_t off = 0; off < value.size(); off += 64) __builtin_prefetch(value.data() + off);
    }
  }
}

// Writes a group at p; returns the end, or null when the group would run
// past `limit`. Fields are checked one by one (a record as a whole), so a
// group that is larger than the room it was measured for is caught before
// anything is written past `limit`.
inline uint8_t* PutLogGroup(uint8_t* p, const uint8_t* limit, const LogGroup& m) {
  auto room = [&](int64_t need) { return limit - p >= need; };
  const size_t n = m.Logs.size();
  for (size_t k = 0; k < n; ++k) {
    if (k + kPrefetchRecordAhead < n) __builtin_prefetch(m.Logs[k + kPrefetchRecordAhead].get());
    if (k + kPrefetchContentsAhead < n) PrefetchContents(m.Logs[k + kPrefetchContentsAhead].get());
    if (k + kPrefetchStringsAhead < n) PrefetchStrings(m.Logs[k + kPrefetchStringsAhead].get());
    const Log* l = m.Logs[k].get();
    const int64_t size = l ? LogSize(*l) : 0;
    if (!room(DelimitedLen(static_cast<uint64_t>(size)))) return nullptr;
    *p++ = kTag1Bytes;
    p = PutVarintFwd(p, static_cast<uint64_t>(size));
    if (l) p = PutLog(p, *l);
  }
  auto put_string = [&](uint8_t tag, const std::string& s) {
    if (s.empty()) return true;
    if (!room(DelimitedLen(s.size()))) return false;
    p = PutStringFwd(p, tag, s);
    return true;
  };
  if (!put_string(kTag2Bytes, m.Source)) return nullptr;
  for (const auto& t : m.LogTags) {
    const int64_t size = t ? KeyValueSize(t->Key, t->Value) : 0;
    if (!room(DelimitedLen(static_cast<uint64_t>(size)))) return nullptr;
    *p++ = kTag3Bytes;
    p = PutVarintFwd(p, static_cast<uint64_t>(size));
    if (t) p = PutKeyValue(p, t->Key, t->Value);
  }
  if (!put_string(kTag4Bytes, m.FileName) || !put_string(kTag5Bytes, m.ContextFlow)) return nullptr;
  return p;
}

inline uint8_t* Put(uint8_t* p, const LogContent& m) { return PutKeyValue(p, m.Key, m.Text()); }
inline uint8_t* Put(uint8_t* p, const LogTag& m) { return PutKeyValue(p, m.Key, m.Value); }
inline uint8_t* Put(uint8_t* p, const Log_TimeNs& m) { return PutTimeNs(p, m); }
inline uint8_t* Put(uint8_t* p, const Log& m) { return PutLog(p, m); }

inline int64_t SizeOfMessage(const LogContent& m) { return KeyValueSize(m.Key, m.Text()); }
inline int64_t SizeOfMessage(const LogTag& m) { return KeyValueSize(m.Key, m.Value); }
inline int64_t SizeOfMessage(const Log_TimeNs&) { return 5; }
inline int64_t SizeOfMessage(const Log& m) { return LogSize(m); }

// One message written so that it ends just before p.
template <class M>
uint8_t* EncodeBack(const M& m, const uint8_t* start, uint8_t* p) {
  const int64_t n = SizeOfMessage(m);
  if (p - start < n) return nullptr;
  uint8_t* const q = p - n;
  // Only a message changed while it is being encoded writes another length.
  if (Put(q, m) != p) return nullptr;
  return q;
}

// A group of `size` bytes (as measured) written so that it ends just before
// p; null when it does not fit or no longer has that size.
inline uint8_t* EncodeGroupBack(const LogGroup& m, int64_t size, const uint8_t* start, uint8_t* p) {
  if (size < 0 || p - start < size) return nullptr;
  uint8_t* const q = p - size;
  return PutLogGroup(q, p, m) == p ? q : nullptr;
}

uint8_t* EncodeBack(const LogGroup& m, const uint8_t* start, uint8_t* p) {
  return EncodeGroupBack(m, LogGroupSize(m), start, p);
}

// The list writer asks for the groups ahead of it the same way, one level
// deeper the nearer a group is: the group, its lists of records and tags
// and its file name, then its first records, their content lists and their
// long values (the group writer asks for records further in itself). A list
// of many small groups, each of a file written slowly, otherwise waits for
// memory at every level of every group.
constexpr size_t kPrefetchGroupAhead = 10;
constexpr size_t kPrefetchGroupListsAhead = 8;
constexpr size_t kPrefetchGroupRecordsAhead = 6;
constexpr size_t kPrefetchGroupContentsAhead = 4;
constexpr size_t kPrefetchGroupStringsAhead = 2;

inline void PrefetchGroupLists(const LogGroup* g) {
  if (!g) return;
  if (!g->Logs.empty()) __builtin_prefetch(g->Logs.data());
  if (!g->LogTags.empty()) __builtin_prefetch(g->LogTags.data());
  __builtin_prefetch(g->FileName.data());
}

// Calls fn for each of the group's first records that the group writer does
// not ask for ahead of itself.
template <class F>
inline void ForFirstRecords(const LogGroup* g, F&& fn) {
  if (!g) return;
  const size_t n = std::min(g->Logs.size(), kPrefetchRecordAhead);
  for (size_t k = 0; k < n; ++k) fn(g->Logs[k].get());
}

// The list with its groups' sizes taken by ListSizes. Groups are written
// from the last to the first, so the groups ahead are those in front.
uint8_t* EncodeBack(const LogGroupList& m, std::span<const int64_t> group_sizes, const uint8_t* start, uint8_t* p) {
  if (group_sizes.size() != m.LogGroups.size()) return nullptr;
  auto ahead = [&](size_t i, size_t by) -> const LogGroup* { return i >= by ? m.LogGroups[i - by].get() : nullptr; };
  for (size_t i = m.LogGroups.size(); i-- > 0;) {
    if (const LogGroup* a = ahead(i, kPrefetchGroupAhead)) __builtin_prefetch(a);
    PrefetchGroupLists(ahead(i, kPrefetchGroupListsAhead));
    ForFirstRecords(ahead(i, kPrefetchGroupRecordsAhead), [](const Log* l) { __builtin_prefetch(l); });
    ForFirstRecords(ahead(i, kPrefetchGroupContentsAhead), PrefetchContents);
    ForFirstRecords(ahead(i, kPrefetchGroupStringsAhead), PrefetchStrings);
    const LogGroup* g = m.LogGroups[i].get();
    const int64_t n = g ? group_sizes[i] : 0;
    if (g) {
      p = EncodeGroupBack(*g, n, start, p);
      if (!p) return nullptr;
    }
    if (p - start < 1 + VarintLen(static_cast<uint64_t>(n))) return nullptr;
    p = PutHeaderBack(p, kTag1Bytes, static_cast<uint64_t>(n));
  }
  return p;
}

// The list's encoded size; the size of each group goes to *group_sizes.
int64_t ListSizes(const LogGroupList& m, std::vector<int64_t>* group_sizes) {
  group_sizes->clear();
  group_sizes->reserve(m.LogGroups.size());
  int64_t n = 0;
  for (const auto& g : m.LogGroups) {
    const int64_t size = g ? LogGroupSize(*g) : 0;
    group_sizes->push_back(size);
    n += DelimitedLen(static_cast<uint64_t>(size));
  }
  return n;
}

uint8_t* EncodeBack(const LogGroupList& m, const uint8_t* start, uint8_t* p) {
  std::vector<int64_t> sizes;
  ListSizes(m, &sizes);
  return EncodeBack(m, sizes, start, p);
}

template <class M, class... Extra>
kit::Result<int64_t> MarshalToSizedBufferOf(const M& m, std::span<uint8_t> buf, const Extra&... extra) {
  // Null means "does not fit" below, so an empty span without storage
  // stands in for a zero-length buffer of its own.
  uint8_t none[1];
  uint8_t* const start = buf.data() ? buf.data() : none;
  uint8_t* const end = start + buf.size();
  const uint8_t* const p = EncodeBack(m, extra..., start, end);
  if (!p) return kit::Errorf("proto: buffer of {} bytes is too small for the encoding", buf.size());
  return static_cast<int64_t>(end - p);
}

template <class M>
kit::Result<int64_t> MarshalToOf(const M& m, std::span<uint8_t> buf) {
  const int64_t size = m.Size();
  if (static_cast<int64_t>(buf.size()) < size) {
    return kit::Errorf("proto: buffer of {} bytes is too small for an encoding of {} bytes", buf.size(), size);
  }
  return MarshalToSizedBufferOf(m, buf.first(static_cast<size_t>(size)));
}

template <class M>
kit::Result<std::vector<uint8_t>> MarshalOf(const M& m) {
  const int64_t size = m.Size();
  std::vector<uint8_t> out(static_cast<size_t>(size));
  auto n = MarshalToSizedBufferOf(m, out);
  if (!n) return n.error();
  // Only a message changed while it was being encoded gets here.
  if (*n != size) return kit::Errorf("proto: encoding of {} bytes does not match its size {}", *n, size);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

// Reads a varint at d[i..l). On success advances i.
inline kit::Error ReadVarint(const uint8_t* d, int64_t l, int64_t& i, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return ErrIntOverflow;
    if (i >= l) return ErrUnexpectedEOF;
    const uint8_t b = d[i++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return {};
  }
}

// Reads the length of a length-delimited field and checks the end it gives.
// On success [i, end) holds the field's bytes.
inline kit::Error ReadLength(const uint8_t* d, int64_t l, int64_t& i, int64_t& end) {
  uint64_t len;
  if (auto err = ReadVarint(d, l, i, len)) return err;
  if (static_cast<int64_t>(len) < 0) return ErrInvalidLength;
  // Wrapping addition: an end that overflows turns negative and is refused.
  end = static_cast<int64_t>(static_cast<uint64_t>(i) + len);
  if (end < 0) return ErrInvalidLength;
  if (end > l) return ErrUnexpectedEOF;
  return {};
}

// Length in bytes of the one field (of any wire type, groups included) that
// starts at d; see the unknown-field handling of DecodeMessage.
kit::Result<int64_t> SkipField(const uint8_t* d, int64_t l) {
  int64_t i = 0;
  int64_t depth = 0;
  while (i < l) {
    uint64_t tag;
    if (auto err = ReadVarint(d, l, i, tag)) return err;
    const int wire_type = static_cast<int>(tag & 7);
    switch (wire_type) {
      case 0:
        for (unsigned shift = 0;; shift += 7) {
          if (shift >= 64) return ErrIntOverflow;
          if (i >= l) return ErrUnexpectedEOF;
          if (d[i++] < 0x80) break;
        }
        break;
      case 1:
        i += 8;
        break;
      case 2: {
        uint64_t len;
        if (auto err = ReadVarint(d, l, i, len)) return err;
        if (static_cast<int64_t>(len) < 0) return ErrInvalidLength;
        i = static_cast<int64_t>(static_cast<uint64_t>(i) + len);
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return ErrUnexpectedEndOfGroup;
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return kit::Errorf("proto: illegal wireType {}", wire_type);
    }
    if (i < 0) return ErrInvalidLength;
    if (depth == 0) return i;
  }
  return ErrUnexpectedEOF;
}

kit::Error WrongWireType(int wire_type, std::string_view field) {
  return kit::Errorf("proto: wrong wireType = {} for field {}", wire_type, field);
}

// The decoding loop shared by every message. `field` is called for each
// field with (number, wire type, position); it decodes a known field,
// advancing the position, and returns {handled, error}; unknown fields are
// skipped here.
template <class FieldFn>
kit::Error DecodeMessage(std::span<const uint8_t> data, std::string_view name, FieldFn&& field) {
  const uint8_t* d = data.data();
  const int64_t l = static_cast<int64_t>(data.size());
  int64_t i = 0;
  while (i < l) {
    const int64_t pre = i;
    uint64_t tag;
    if (auto err = ReadVarint(d, l, i, tag)) return err;
    const int32_t number = static_cast<int32_t>(tag >> 3);
    const int wire_type = static_cast<int>(tag & 7);
    if (wire_type == 4) return kit::Errorf("proto: {}: wiretype end group for non-group", name);
    if (number <= 0) return kit::Errorf("proto: {}: illegal tag {} (wire type {})", name, number, tag);
    auto [handled, err] = field(number, wire_type, d, l, i);
    if (err) return err;
    if (handled) continue;
    i = pre;
    auto skipped = SkipField(d + i, l - i);
    if (!skipped) return skipped.error();
    const int64_t end = static_cast<int64_t>(static_cast<uint64_t>(i) + static_cast<uint64_t>(*skipped));
    if (*skipped < 0 || end < 0) return ErrInvalidLength;
    if (end > l) return ErrUnexpectedEOF;
    i = end;
  }
  if (i > l) return ErrUnexpectedEOF;
  return {};
}

struct FieldResult {
  bool handled;
  kit::Error err;
};

inline FieldResult ReadString(const uint8_t* d, int64_t l, int64_t& i, int wire_type, std::string_view name,
                              std::string& out) {
  if (wire_type != 2) return {true, WrongWireType(wire_type, name)};
  int64_t end;
  if (auto err = ReadLength(d, l, i, end)) return {true, err};
  out.assign(reinterpret_cast<const char*>(d + i), static_cast<size_t>(end - i));
  i = end;
  return {true, {}};
}

// Decodes one element of a repeated message field into the element that
// `append` adds to the list; the element is added only once its length has
// been checked.
template <class AppendFn>
inline FieldResult ReadMessage(const uint8_t* d, int64_t l, int64_t& i, int wire_type, std::string_view name,
                               AppendFn&& append) {
  if (wire_type != 2) return {true, WrongWireType(wire_type, name)};
  int64_t end;
  if (auto err = ReadLength(d, l, i, end)) return {true, err};
  auto err = append().Unmarshal(std::span<const uint8_t>(d + i, static_cast<size_t>(end - i)));
  if (err) return {true, err};
  i = end;
  return {true, {}};
}

kit::Error DecodeKeyValue(std::span<const uint8_t> data, std::string_view name, std::string& key, std::string& value) {
  return DecodeMessage(data, name, [&](int32_t number, int wire_type, const uint8_t* d, int64_t l, int64_t& i) {
    switch (number) {
      case 1:
        return ReadString(d, l, i, wire_type, "Key", key);
      case 2:
        return ReadString(d, l, i, wire_type, "Value", value);
      default:
        return FieldResult{false, {}};
    }
  });
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ---------------------------------------------------------------------------
// Compact text form: `Name: value` fields and `Name { ... }` messages, one
// space apart.

void AppendSep(std::string* out) {
  if (!out->empty()) out->push_back(' ');
}

void AppendStringField(std::string* out, std::string_view name, std::string_view v) {
  if (v.empty()) return;
  AppendSep(out);
  out->append(name);
  out->append(": ");
  wire::AppendQuoted(out, v);
}

void AppendText(std::string* out, const LogContent& m);
void AppendText(std::string* out, const LogTag& m);
void AppendText(std::string* out, const Log& m);
void AppendText(std::string* out, const LogGroup& m);

template <class M>
void AppendMessageField(std::string* out, std::string_view name, const M* m) {
  AppendSep(out);
  out->append(name);
  out->append(" {");
  if (m) AppendText(out, *m);
  out->append(" }");
}

void AppendText(std::string* out, const LogContent& m) {
  AppendStringField(out, "Key", m.Key);
  AppendStringField(out, "Value", m.Text());
}

void AppendText(std::string* out, const LogTag& m) {
  AppendStringField(out, "Key", m.Key);
  AppendStringField(out, "Value", m.Value);
}

void AppendText(std::string* out, const Log& m) {
  if (m.Time != 0) {
    AppendSep(out);
    fmt::format_to(std::back_inserter(*out), "Time: {}", m.Time);
  }
  for (const LogContent& c : m.Contents) AppendMessageField(out, "Contents", &c);
  if (m.OptionalTimeNs) {
    AppendSep(out);
    fmt::format_to(std::back_inserter(*out), "TimeNs: {}", m.OptionalTimeNs->TimeNs);
  }
}

void AppendText(std::string* out, const LogGroup& m) {
  for (const auto& l : m.Logs) AppendMessageField(out, "Logs", l.get());
  AppendStringField(out, "Source", m.Source);
  for (const auto& t : m.LogTags) AppendMessageField(out, "LogTags", t.get());
  AppendStringField(out, "FileName", m.FileName);
  AppendStringField(out, "ContextFlow", m.ContextFlow);
}

void AppendText(std::string* out, const LogGroupList& m) {
  for (const auto& g : m.LogGroups) AppendMessageField(out, "LogGroups", g.get());
}

template <class M>
std::string TextOf(const M& m) {
  std::string out;
  AppendText(&out, m);
  return out;
}

template <class T>
bool PointeeEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (a == b) return true;
  static const T kEmpty{};
  return (a ? *a : kEmpty) == (b ? *b : kEmpty);
}

template <class T>
bool ListEqual(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!PointeeEqual(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

namespace wire {

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\'':
        out->append("\\'");
        break;
      case '\\':
        out->append("\\\\");
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          const char oct[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                               static_cast<char>('0' + (c & 7))};
          out->append(oct, 4);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace wire

// ---------------------------------------------------------------------------
// LogContent

int64_t LogContent::Size() const { return KeyValueSize(Key, Text()); }
kit::Result<std::vector<uint8_t>> LogContent::Marshal() const { return MarshalOf(*this); }
kit::Result<int64_t> LogContent::MarshalTo(std::span<uint8_t> buf) const { return MarshalToOf(*this, buf); }
kit::Result<int64_t> LogContent::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferOf(*this, buf);
}
kit::Error LogContent::Unmarshal(std::span<const uint8_t> data) {
  // A value the data leaves out keeps its text.
  Own();
  return DecodeKeyValue(data, "LogContent", Key, Value);
}
kit::Error LogContent::Unmarshal(std::string_view data) { return Unmarshal(Bytes(data)); }
void LogContent::Reset() {
  Key.clear();
  Value.clear();
  Lent.reset();
}
std::string LogContent::String() const { return TextOf(*this); }

// ---------------------------------------------------------------------------
// Log_TimeNs

kit::Result<int64_t> Log_TimeNs::MarshalTo(std::span<uint8_t> buf) const {
  if (buf.size() < 5)
    return kit::Errorf("proto: buffer of {} bytes is too small for an encoding of 5 bytes", buf.size());
  return MarshalToSizedBufferOf(*this, buf.first(5));
}
kit::Result<int64_t> Log_TimeNs::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferOf(*this, buf);
}

// ---------------------------------------------------------------------------
// Log

int64_t Log::Size() const { return LogSize(*this); }
kit::Result<std::vector<uint8_t>> Log::Marshal() const { return MarshalOf(*this); }
kit::Result<int64_t> Log::MarshalTo(std::span<uint8_t> buf) const { return MarshalToOf(*this, buf); }
kit::Result<int64_t> Log::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferOf(*this, buf);
}
kit::Error Log::Unmarshal(std::span<const uint8_t> data) {
  return DecodeMessage(data, "Log", [&](int32_t number, int wire_type, const uint8_t* d, int64_t l, int64_t& i) {
    switch (number) {
      case 1: {
        if (wire_type != 0) return FieldResult{true, WrongWireType(wire_type, "Time")};
        Time = 0;
        uint64_t v;
        if (auto err = ReadVarint(d, l, i, v)) return FieldResult{true, err};
        Time = static_cast<int64_t>(v);
        return FieldResult{true, {}};
      }
      case 2:
        return ReadMessage(d, l, i, wire_type, "Contents", [&]() -> LogContent& { return Contents.emplace_back(); });
      case 3: {
        if (wire_type != 5) return FieldResult{true, WrongWireType(wire_type, "TimeNs")};
        if (i + 4 > l) return FieldResult{true, ErrUnexpectedEOF};
        const uint32_t v = static_cast<uint32_t>(d[i]) | static_cast<uint32_t>(d[i + 1]) << 8 |
                           static_cast<uint32_t>(d[i + 2]) << 16 | static_cast<uint32_t>(d[i + 3]) << 24;
        i += 4;
        OptionalTimeNs = Log_TimeNs{v};
        return FieldResult{true, {}};
      }
      default:
        return FieldResult{false, {}};
    }
  });
}
kit::Error Log::Unmarshal(std::string_view data) { return Unmarshal(Bytes(data)); }
void Log::Reset() {
  Time = 0;
  Contents.clear();
  OptionalTimeNs.reset();
}
std::string Log::String() const { return TextOf(*this); }

// ---------------------------------------------------------------------------
// LogTag

int64_t LogTag::Size() const { return KeyValueSize(Key, Value); }
kit::Result<std::vector<uint8_t>> LogTag::Marshal() const { return MarshalOf(*this); }
kit::Result<int64_t> LogTag::MarshalTo(std::span<uint8_t> buf) const { return MarshalToOf(*this, buf); }
kit::Result<int64_t> LogTag::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferOf(*this, buf);
}
kit::Error LogTag::Unmarshal(std::span<const uint8_t> data) { return DecodeKeyValue(data, "LogTag", Key, Value); }
kit::Error LogTag::Unmarshal(std::string_view data) { return Unmarshal(Bytes(data)); }
void LogTag::Reset() {
  Key.clear();
  Value.clear();
}
std::string LogTag::String() const { return TextOf(*this); }

// ---------------------------------------------------------------------------
// LogGroup

int64_t LogGroup::Size() const { return LogGroupSize(*this); }
kit::Result<std::vector<uint8_t>> LogGroup::Marshal() const { return MarshalOf(*this); }
kit::Result<int64_t> LogGroup::MarshalTo(std::span<uint8_t> buf) const { return MarshalToOf(*this, buf); }
kit::Result<int64_t> LogGroup::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferOf(*this, buf);
}
kit::Error LogGroup::Unmarshal(std::span<const uint8_t> data) {
  return DecodeMessage(data, "LogGroup", [&](int32_t number, int wire_type, const uint8_t* d, int64_t l, int64_t& i) {
    switch (number) {
      case 1:
        return ReadMessage(d, l, i, wire_type, "Logs",
                           [&]() -> Log& { return *Logs.emplace_back(std::make_shared<Log>()); });
      case 2:
        return ReadString(d, l, i, wire_type, "Source", Source);
      case 3:
        return ReadMessage(d, l, i, wire_type, "LogTags",
                           [&]() -> LogTag& { return *LogTags.emplace_back(std::make_shared<LogTag>()); });
      case 4:
        return ReadString(d, l, i, wire_type, "FileName", FileName);
      case 5:
        return ReadString(d, l, i, wire_type, "ContextFlow", ContextFlow);
      default:
        return FieldResult{false, {}};
    }
  });
}
kit::Error LogGroup::Unmarshal(std::string_view data) { return Unmarshal(Bytes(data)); }
void LogGroup::Reset() {
  Logs.clear();
  Source.clear();
  LogTags.clear();
  FileName.clear();
  ContextFlow.clear();
}
std::string LogGroup::String() const { return TextOf(*this); }

bool operator==(const LogGroup& a, const LogGroup& b) {
  return a.Source == b.Source && a.FileName == b.FileName && a.ContextFlow == b.ContextFlow &&
         ListEqual(a.Logs, b.Logs) && ListEqual(a.LogTags, b.LogTags);
}

// ---------------------------------------------------------------------------
// LogGroupList

int64_t LogGroupList::Size() const { return LogGroupListSize(*this); }
kit::Result<std::vector<uint8_t>> LogGroupList::Marshal() const { return MarshalOf(*this); }
kit::Result<int64_t> LogGroupList::MarshalTo(std::span<uint8_t> buf) const { return MarshalToOf(*this, buf); }
kit::Result<int64_t> LogGroupList::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferOf(*this, buf);
}
int64_t LogGroupList::SizeWithGroups(std::vector<int64_t>* group_sizes) const { return ListSizes(*this, group_sizes); }
kit::Result<int64_t> LogGroupList::MarshalToSizedBuffer(std::span<uint8_t> buf,
                                                        std::span<const int64_t> group_sizes) const {
  return MarshalToSizedBufferOf(*this, buf, group_sizes);
}
kit::Error LogGroupList::Unmarshal(std::span<const uint8_t> data) {
  return DecodeMessage(
      data, "LogGroupList", [&](int32_t number, int wire_type, const uint8_t* d, int64_t l, int64_t& i) {
        if (number != 1) return FieldResult{false, {}};
        return ReadMessage(d, l, i, wire_type, "LogGroups",
                           [&]() -> LogGroup& { return *LogGroups.emplace_back(std::make_shared<LogGroup>()); });
      });
}
kit::Error LogGroupList::Unmarshal(std::string_view data) { return Unmarshal(Bytes(data)); }
void LogGroupList::Reset() { LogGroups.clear(); }
std::string LogGroupList::String() const { return TextOf(*this); }

bool operator==(const LogGroupList& a, const LogGroupList& b) { return ListEqual(a.LogGroups, b.LogGroups); }

}  // namespace proto
