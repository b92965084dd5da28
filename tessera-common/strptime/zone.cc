/*
 * Answers which UTC offset and abbreviation a zone has at an instant, and turns wall-clock seconds
 * back into an instant. A Location points to a shared rule set made of local time types, sorted
 * transitions and, for some zones, a POSIX rule for the times after them. The rule set is filled
 * from a fixed offset, a POSIX rule text or the bytes of a TZif file, and is not changed once a
 * Location holds it. Searches by instant go through Lookup, and the conversion from wall time is
 * built on top of it. The readers check counts, order and indexes while loading, because the
 * lookups rely on them without checking again.
 */
#include "strptime/zone.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "kit/errors.h"
#include "platform/osenv/env.h"
#include "strptime/civil.h"
#include "strptime/zoneinfo_data.h"

namespace commonstrptime {

namespace {

struct ZoneType {
  // Seconds east of UTC. POSIX rule texts count west, so their sign is turned while they are read.
  int32_t offset = 0;
  bool is_dst = false;
  std::string abbrev;
};

// A day of a POSIX TZ rule: Jn (1..365, February 29 never counted), n
// (0..365) or Mm.w.d (day d of week w of month m, week 5 the last), with
// the wall time of the change.
struct RuleDay {
  enum class Kind { kJulianNoLeap, kZeroBased, kMonthWeekDay };
  Kind kind = Kind::kMonthWeekDay;
  // The meaning follows kind: 1..365 for Jn, 0..365 for n, and a weekday with 0 as Sunday for
  // Mm.w.d.
  int day = 0;
  int week = 0;
  int month = 0;
  // Seconds from midnight of the rule's day, 02:00 by default. A rule may give a negative time or
  // one of several days, so the change can fall on another date.
  int32_t time = 7200;

  // Days since 1970-01-01 of the rule's day in `year`.
  int64_t In(int year) const {
    int64_t jan1 = MonthStart(year, 1);
    switch (kind) {
      case Kind::kJulianNoLeap:
        // Day 60 is 1 March in every year. In a leap year 29 February sits before it, so one day
        // is added: J60 in 2024 is jan1 + 59 + 1.
        return jan1 + day - 1 + (std::chrono::year(year).is_leap() && day >= 60 ? 1 : 0);
      case Kind::kZeroBased:
        // Here 29 February counts, so 59 is that day in a leap year and 1 March in others.
        return jan1 + day;
      case Kind::kMonthWeekDay:
        break;
    }
    int64_t first = MonthStart(year, month);
    int64_t next = month == 12 ? MonthStart(year + 1, 1) : MonthStart(year, month + 1);
    // 1970-01-01 was a Thursday (4).
    int64_t weekday = ((first + 4) % 7 + 7) % 7;
    // Goes to the first such weekday of the month, then on by whole weeks. For M10.5.0 in 2024, 1
    // October is a Tuesday (2), so the first Sunday is 5 days on, the 6th; four more weeks give 3
    // November, which the loop below brings back to 27 October.
    int64_t d = first + (day - weekday + 7) % 7 + (week - 1) * 7;
    while (d >= next) d -= 7;
    return d;
  }
};

struct PosixRule {
  ZoneType std_type;
  ZoneType dst_type;
  bool has_dst = false;
  RuleDay start;
  RuleDay end;

  const ZoneType& At(int64_t t) const {
    // Without daylight saving, start and end were never filled in and must not be used.
    if (!has_dst) return std_type;
    // Days within about 30000 years of 1970, where the calendar's years hold.
    int64_t day = std::clamp<int64_t>(FloorDiv(t + std_type.offset, kSecondsPerDay), -11'000'000, 11'000'000);
    int year = YearOfDay(day);
    // The start is written in standard time and the end in daylight time, so a different offset is
    // taken off each. For Paris in 2024, 02:00 - 1 h and 03:00 - 2 h both give 01:00 UTC.
    int64_t begin = start.In(year) * kSecondsPerDay + start.time - std_type.offset;
    int64_t finish = end.In(year) * kSecondsPerDay + end.time - dst_type.offset;
    // Where the start comes later in the year than the end, as in the southern hemisphere,
    // daylight time is everything outside [end, start).
    bool dst = begin < finish ? (begin <= t && t < finish) : !(finish <= t && t < begin);
    return dst ? dst_type : std_type;
  }
};

// Reads a POSIX TZ rule from left to right.
class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  // Fills the rule from texts such as "CET-1CEST,M3.5.0,M10.5.0/3": standard name and offset, then
  // optionally a daylight name, its offset and the two dates. On false the rule may be half filled
  // and has to be dropped.
  bool Read(PosixRule* rule) {
    if (!Name(&rule->std_type.abbrev)) return false;
    int32_t west = 0;
    if (!Offset(&west, 24)) return false;
    rule->std_type.offset = -west;
    if (Done()) return true;
    rule->has_dst = true;
    rule->dst_type.is_dst = true;
    if (!Name(&rule->dst_type.abbrev)) return false;
    // Daylight time is one hour ahead unless the text gives its own offset, as in the example
    // above, where CEST becomes 7200.
    rule->dst_type.offset = rule->std_type.offset + 3600;
    if (!Done() && Peek() != ',') {
      if (!Offset(&west, 24)) return false;
      rule->dst_type.offset = -west;
    }
    if (Done()) {
      // No dates: the rule that POSIX takes as default.
      rule->start = RuleDay{RuleDay::Kind::kMonthWeekDay, 0, 2, 3, 7200};
      // The numbers are day, week and month in that order: the first Sunday of November here, the
      // second Sunday of March above.
      rule->end = RuleDay{RuleDay::Kind::kMonthWeekDay, 0, 1, 11, 7200};
      return true;
    }
    // The operands run from left to right, which is the order of the text. The final Done()
    // refuses anything left over.
    return Eat(',') && Day(&rule->start) && Eat(',') && Day(&rule->end) && Done();
  }

 private:
  bool Done() const { return i_ >= s_.size(); }
  // At the end this gives a zero byte, which is no letter, digit or expected sign, so the callers
  // need no bounds check of their own.
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // A name in angle brackets may hold digits and signs, as in "<+08>-8", and is stored without the
  // brackets. A bare name needs at least three letters.
  bool Name(std::string* out) {
    size_t begin = i_;
    if (Eat('<')) {
      size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      *out = std::string(s_.substr(i_, close - i_));
      i_ = close + 1;
      return true;
    }
    while (IsAlpha(Peek())) ++i_;
    if (i_ - begin < 3) return false;
    *out = std::string(s_.substr(begin, i_ - begin));
    return true;
  }

  bool Number(int64_t* out, int64_t highest) {
    if (!IsDigit(Peek())) return false;
    int64_t n = 0;
    while (IsDigit(Peek())) {
      n = n * 10 + (s_[i_++] - '0');
      // Testing after each digit keeps n small, so a long run of digits cannot overflow.
      if (n > highest) return false;
    }
    *out = n;
    return true;
  }

  // [+-]h[h][:mm[:ss]] as signed seconds.
  bool Offset(int32_t* out, int64_t max_hours) {
    // The sign applies to the sum of all parts: "-3:30" is -(10800 + 1800) = -12600.
    int64_t sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    int64_t h = 0, m = 0, sec = 0;
    if (!Number(&h, max_hours)) return false;
    if (Eat(':')) {
      if (!Number(&m, 59)) return false;
      if (Eat(':') && !Number(&sec, 59)) return false;
    }
    *out = static_cast<int32_t>(sign * (h * 3600 + m * 60 + sec));
    return true;
  }

  bool Day(RuleDay* d) {
    int64_t a = 0, b = 0, c = 0;
    if (Eat('J')) {
      // Number has no lower limit but 0, so ranges that begin at 1 need the extra test.
      if (!Number(&a, 365) || a < 1) return false;
      d->kind = RuleDay::Kind::kJulianNoLeap;
      d->day = static_cast<int>(a);
    } else if (Eat('M')) {
      if (!Number(&a, 12) || a < 1 || !Eat('.') || !Number(&b, 5) || b < 1 || !Eat('.') || !Number(&c, 6)) {
        return false;
      }
      d->kind = RuleDay::Kind::kMonthWeekDay;
      d->month = static_cast<int>(a);
      d->week = static_cast<int>(b);
      d->day = static_cast<int>(c);
    } else {
      if (!Number(&a, 365)) return false;
      d->kind = RuleDay::Kind::kZeroBased;
      d->day = static_cast<int>(a);
    }
    d->time = 7200;
    // The time of a change may be signed and reach 167 hours. Its largest value, 604799 seconds,
    // fits the 32-bit field.
    if (Eat('/')) return Offset(&d->time, 167);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Big-endian reads over the bytes of a zone file.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  bool Skip(uint64_t n) {
    // Compares with what is left instead of adding to pos_, a sum that could wrap for a huge n.
    // pos_ therefore never passes the end.
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  bool Bytes(uint64_t n, std::string_view* out) {
    if (n > data_.size() - pos_) return false;
    *out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Int(int width, int64_t* out) {
    std::string_view b;
    if (!Bytes(width, &b)) return false;
    uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    // Sign-extend the 4-byte form.
    *out = width == 4 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))) : static_cast<int64_t>(v);
    return true;
  }
  std::string_view Rest() const { return data_.substr(pos_); }
  uint64_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  int64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool ReadHeader(ByteReader& r, Header* h) {
  std::string_view magic;
  if (!r.Bytes(4, &magic) || magic != "TZif") return false;
  std::string_view version;
  if (!r.Bytes(1, &version) || !r.Skip(15)) return false;
  h->version = version[0];
  // The list follows the order of the counts in the file. A count of 2^31 or more turns negative
  // through sign extension and is refused.
  for (int64_t* n : {&h->isutcnt, &h->isstdcnt, &h->leapcnt, &h->timecnt, &h->typecnt, &h->charcnt}) {
    if (!r.Int(4, n) || *n < 0) return false;
  }
  // At least one type is required because Rules::At falls back on types.front().
  return h->typecnt > 0;
}

kit::Error BadFile(const std::string& name, std::string_view why) {
  return kit::Errorf("read zone file of {} fail: {}", name, why);
}

}  // namespace

struct Location::Rules {
  std::string name;
  std::vector<ZoneType> types;    // at least one
  std::vector<int64_t> at;        // transition instants, ascending
  std::vector<uint8_t> index;     // the type of each transition
  std::optional<PosixRule> tail;  // the times after the last transition

  const ZoneType& At(int64_t t) const {
    if (at.empty() || t < at.front()) {
      // A zone built from a POSIX rule alone has no transitions, so its rule answers for all
      // times.
      if (at.empty() && tail) return tail->At(t);
      return types.front();
    }
    if (tail && t >= at.back()) return tail->At(t);
    // upper_bound finds the first transition after t, and the one before it is in force. With
    // transitions at 100 and 200, both t = 100 and t = 150 give entry 0. The test on at.front()
    // above keeps i from going below zero.
    size_t i = std::upper_bound(at.begin(), at.end(), t) - at.begin() - 1;
    return types[index[i]];
  }
};

Location::Location() {
  // Default-made locations share this one rule set, which is built once even when threads race to
  // it.
  static const std::shared_ptr<const Rules> utc = [] {
    auto r = std::make_shared<Rules>();
    r->name = "UTC";
    r->types.push_back(ZoneType{0, false, "UTC"});
    return r;
  }();
  rules_ = utc;
}

Location Location::Fixed(std::string name, int32_t offset) {
  auto r = std::make_shared<Rules>();
  // The name doubles as the abbreviation and is copied here first, since the next line moves it
  // away.
  r->types.push_back(ZoneType{offset, false, name});
  r->name = std::move(name);
  return Location(std::move(r));
}

kit::Result<Location> Location::FromPosixRule(std::string name, std::string_view rule) {
  PosixRule tail;
  if (!RuleReader(rule).Read(&tail)) return kit::Errorf("invalid time zone rule {}", rule);
  auto r = std::make_shared<Rules>();
  r->name = std::move(name);
  // The rule's types are also stored in the list, which must never be empty.
  r->types.push_back(tail.std_type);
  if (tail.has_dst) r->types.push_back(tail.dst_type);
  r->tail = std::move(tail);
  return Location(std::move(r));
}

kit::Result<Location> Location::FromTZif(std::string name, std::string_view data) {
  ByteReader r(data);
  Header h;
  if (!ReadHeader(r, &h)) return BadFile(name, "bad header");
  int width = 4;
  if (h.version >= '2') {
    // Skip the data block of 32-bit times; the second block has 64-bit ones.
    uint64_t v1 = h.timecnt * 5 + h.typecnt * 6 + h.charcnt + h.leapcnt * 8 + h.isstdcnt + h.isutcnt;
    // The second header overwrites the counts in h, so the size of the first block has to be
    // worked out before this.
    if (!r.Skip(v1) || !ReadHeader(r, &h)) return BadFile(name, "bad second header");
    width = 8;
  }
  // The whole data block must be there before anything is sized by its counts.
  uint64_t block =
      h.timecnt * (width + 1) + h.typecnt * 6 + h.charcnt + h.leapcnt * (width + 4) + h.isstdcnt + h.isutcnt;
  // Counts are below 2^31, so the sum cannot overflow, and passing this test limits the
  // allocations below to what the data can fill.
  if (block > r.Remaining()) return BadFile(name, "truncated");
  auto rules = std::make_shared<Rules>();
  rules->name = std::move(name);
  rules->at.resize(h.timecnt);
  for (int64_t& t : rules->at) {
    if (!r.Int(width, &t)) return BadFile(rules->name, "truncated");
  }
  // The binary search in Rules::At needs ascending order; equal instants are let through.
  if (!std::is_sorted(rules->at.begin(), rules->at.end())) return BadFile(rules->name, "unordered transitions");
  std::string_view index;
  if (!r.Bytes(h.timecnt, &index)) return BadFile(rules->name, "truncated");
  rules->index.assign(index.begin(), index.end());
  for (uint8_t i : rules->index) {
    if (i >= h.typecnt) return BadFile(rules->name, "bad type index");
  }
  // Types come before the abbreviation text in the file, so their indexes are held here until that
  // text has been read.
  struct RawType {
    int64_t offset, is_dst, abbrev;
  };
  std::vector<RawType> raw(h.typecnt);
  for (RawType& t : raw) {
    if (!r.Int(4, &t.offset) || !r.Int(1, &t.is_dst) || !r.Int(1, &t.abbrev)) {
      return BadFile(rules->name, "truncated");
    }
  }
  std::string_view chars;
  if (!r.Bytes(h.charcnt, &chars)) return BadFile(rules->name, "truncated");
  for (const RawType& t : raw) {
    // The 1-byte fields are unsigned; Int sign-extends only the 4-byte form.
    uint64_t at = static_cast<uint8_t>(t.abbrev);
    // An index of 0 into an empty table is accepted and gives an empty abbreviation.
    if (at >= chars.size() && !(at == 0 && chars.empty())) return BadFile(rules->name, "bad abbreviation index");
    std::string_view abbrev = chars.substr(std::min<size_t>(at, chars.size()));
    abbrev = abbrev.substr(0, abbrev.find('\0'));
    rules->types.push_back(ZoneType{static_cast<int32_t>(t.offset), t.is_dst != 0, std::string(abbrev)});
  }
  // Leap seconds and the indicator bytes are not used, but they must be passed to reach the
  // footer.
  if (!r.Skip(h.leapcnt * (width + 4) + h.isstdcnt + h.isutcnt)) return BadFile(rules->name, "truncated");
  if (width == 8) {
    std::string_view footer = r.Rest();
    if (footer.size() >= 2 && footer.front() == '\n') {
      size_t end = footer.find('\n', 1);
      // Without a closing newline the rest of the data is taken. For "\nUTC0\n" the newline is
      // found at 5, so 4 characters from position 1 give "UTC0".
      std::string_view text = footer.substr(1, end == std::string_view::npos ? end : end - 1);
      if (!text.empty()) {
        PosixRule tail;
        if (!RuleReader(text).Read(&tail)) return BadFile(rules->name, "bad footer rule");
        rules->tail = std::move(tail);
      }
    }
  }
  return Location(std::move(rules));
}

std::optional<Location> Location::Load(std::string_view name) {
  if (name == "UTC") return UTC();
  auto zones = EmbeddedZoneFiles();
  // The binary search needs the embedded table sorted by name in byte order.
  auto it = std::lower_bound(zones.begin(), zones.end(), name,
                             [](const ZoneFile& z, std::string_view n) { return z.name < n; });
  if (it == zones.end() || it->name != name) return std::nullopt;
  auto loc = FromTZif(std::string(name), it->data);
  if (!loc.ok()) return std::nullopt;
  return *loc;
}

namespace {

// The content of a zone file; nothing when it cannot be read.
std::optional<std::string> ReadZoneFile(osenv::Env& env, const std::string& path) {
  kit::Result<std::string> data = osenv::ReadFileToString(env, path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

// An unset TZ reads the system file, while a set but empty one means offset 0. Other values are
// tried as an absolute path or as a database name and then a POSIX rule. Whatever fails ends at
// offset 0 without an error, and the name is "Local" on every path.
Location Location::FromEnv(osenv::Env& env) {
  const std::optional<std::string> tz = env.Getenv("TZ");
  std::optional<std::string> file;
  if (!tz) {
    file = ReadZoneFile(env, "/etc/localtime");
  } else {
    std::string_view value(*tz);
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    if (value.empty()) return Location::Fixed("Local", 0);
    if (value.front() == '/') {
      file = ReadZoneFile(env, std::string(value));
    } else if (auto named = Location::Load(value); named) {
      return named->Renamed("Local");
    } else if (auto rule = Location::FromPosixRule("Local", value); rule.ok()) {
      return *rule;
    }
  }
  if (file) {
    if (auto loc = Location::FromTZif("Local", *file); loc.ok()) return *loc;
  }
  return Location::Fixed("Local", 0);
}

const std::string& Location::name() const { return rules_->name; }

ZoneOffset Location::Lookup(int64_t unix_sec) const {
  const ZoneType& t = rules_->At(unix_sec);
  return ZoneOffset{t.offset, t.is_dst, t.abbrev};
}

int64_t Location::FromLocal(int64_t local_sec) const {
  // Offsets stay within a day, so the instant lies between these two.
  int32_t before = Lookup(local_sec - kSecondsPerDay).offset;
  int32_t after = Lookup(local_sec + kSecondsPerDay).offset;
  // Tries the offsets from a day before and a day after; a candidate counts only if its offset is
  // really in force at that instant.
  int64_t first = local_sec - before;
  if (before == after) return first;
  int64_t second = local_sec - after;
  bool first_ok = Lookup(first).offset == before;
  bool second_ok = Lookup(second).offset == after;
  // A repeated hour makes both hold. For 02:30 in Paris on 27 October 2024 they are 00:30 and
  // 01:30 UTC, and the earlier is taken.
  if (first_ok && second_ok) return std::min(first, second);
  if (second_ok) return second;
  // Also reached when neither holds, in a skipped hour: 02:30 on 31 March 2024 becomes 01:30 UTC,
  // which the clock shows as 03:30.
  return first;
}

std::optional<int32_t> Location::AbbrevOffset(std::string_view abbrev, int64_t local_sec) const {
  ZoneOffset now = Lookup(FromLocal(local_sec));
  // The type in force at that time goes first, because one abbreviation may have stood for
  // different offsets over the years.
  if (now.abbrev == abbrev) return now.offset;
  for (const ZoneType& t : rules_->types) {
    if (t.abbrev == abbrev) return t.offset;
  }
  if (rules_->tail) {
    for (const ZoneType* t : {&rules_->tail->std_type, &rules_->tail->dst_type}) {
      if (t->abbrev == abbrev) return t->offset;
    }
  }
  return std::nullopt;
}

Location Location::Renamed(std::string name) const {
  // Copies the rule set, since other locations may share it. Only the name changes; the
  // abbreviations stay.
  auto r = std::make_shared<Rules>(*rules_);
  r->name = std::move(name);
  return Location(std::move(r));
}

}  // namespace commonstrptime
