/*
 * Holds an instant as Unix seconds plus nanoseconds with a zone attached, and converts it to and
 * from calendar text, JSON and the system clock. The zone never moves the instant: it only
 * supplies the offset that is added before the seconds are split into calendar fields, and that
 * the parser subtracts again. The constructors and Add go through Unix, which brings the
 * nanoseconds into 0..999999999; the formatting code relies on that range. Local offsets come from
 * the C library at each call, so they follow the process's time zone setting.
 */
#include "typeconv/time.h"

#include <fmt/format.h>

#include <climits>
#include <ctime>
#include <limits>

namespace typeconv {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Rounds toward negative infinity, where C++ division truncates toward zero: second -1 belongs to
// day -1, not day 0. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back; valid for
// every date whose day count fits in 64 bits.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March as 0: 0, 31, 61,
  // 92 and so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the era is 4 and doe is 135080, and 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t unix_sec, int32_t offset) {
  int64_t local_sec;
  // Within an offset's reach of the 64-bit limits the sum does not fit, and the fields are then
  // those of UTC.
  if (__builtin_add_overflow(unix_sec, offset, &local_sec)) local_sec = unix_sec;
  int64_t days = FloorDiv(local_sec, kSecondsPerDay);
  // Never negative, thanks to the floor: second -1 gives day -1 and 86399, which is 23:59:59.
  int64_t sod = local_sec - days * kSecondsPerDay;
  int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Needs c.month already set: January and February go back to the following calendar year.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The local zone's offset and abbreviation at the instant; UTC when the
// instant is beyond what the C library can convert.
int32_t LocalOffset(int64_t unix_sec, std::string* abbrev) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  // The first test catches a time_t narrower than 64 bits; localtime_r itself fails when the year
  // does not fit in tm_year.
  if (static_cast<int64_t>(t) != unix_sec || ::localtime_r(&t, &tm) == nullptr) {
    if (abbrev) *abbrev = "UTC";
    return 0;
  }
  if (abbrev) *abbrev = tm.tm_zone ? tm.tm_zone : "";
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string OffsetText(int32_t offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  // Widened before negating, because the lowest int32_t has no positive counterpart. 19800 gives
  // "+05:30" with the colon and "+0530" without.
  int64_t abs = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  return fmt::format("{}{:02}{}{:02}", sign, abs / 3600, colon ? ":" : "", abs / 60 % 60);
}

std::string YearText(int64_t year) {
  // The sign is written apart so that the padding covers four digits: -5 gives "-0005", where
  // {:04} alone would give "-005".
  if (year < 0) return fmt::format("-{:04}", -year);
  return fmt::format("{:04}", year);
}

// The fraction ".123" of the nanoseconds without trailing zeros; "" for 0.
std::string FractionText(int32_t nsec) {
  if (nsec == 0) return "";
  std::string f = fmt::format(".{:09}", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

// Parses exactly `n` decimal digits at text[*pos].
bool Digits(std::string_view text, size_t* pos, size_t n, int64_t* out) {
  // On failure neither *pos nor *out changes.
  if (*pos + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

Zone Zone::Local() {
  Zone z;
  z.kind_ = Kind::kLocal;
  return z;
}

Zone Zone::Fixed(std::string name, int32_t offset_seconds) {
  Zone z;
  // An unnamed zero offset gives a default Zone; a zero offset with a name stays a fixed zone and
  // keeps that name.
  if (name.empty() && offset_seconds == 0) return z;
  z.kind_ = Kind::kFixed;
  z.offset_ = offset_seconds;
  z.name_ = std::move(name);
  return z;
}

int32_t Zone::OffsetAt(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kUTC:
      return 0;
    case Kind::kLocal:
      return LocalOffset(unix_sec, nullptr);
    case Kind::kFixed:
      return offset_;
  }
  return 0;
}

std::string Zone::AbbrevAt(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kUTC:
      return "UTC";
    case Kind::kLocal: {
      std::string abbrev;
      LocalOffset(unix_sec, &abbrev);
      return abbrev;
    }
    case Kind::kFixed:
      return name_.empty() ? OffsetText(offset_, false) : name_;
  }
  return "";
}

Time Time::Unix(int64_t sec, int64_t nsec, Zone zone) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // Borrows or carries whole seconds: sec 0 with nsec -1 becomes sec -1 with nsec 999999999.
    // Seconds that would overflow stop at the nearer limit.
    int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    nsec -= carry * kNanosPerSecond;
    if (__builtin_add_overflow(sec, carry, &sec)) {
      sec = carry > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = std::move(zone);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, Zone zone) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNanosPerSecond), ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond, std::move(zone));
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now(), Zone::Local()); }

Time Time::In(Zone zone) const {
  Time t = *this;
  t.zone_ = std::move(zone);
  return t;
}

Time Time::Add(kit::Duration d) const {
  int64_t ns = d.count();
  int64_t sec = ns / kNanosPerSecond;
  // Has the sign of d, so the sum passed to Unix may be negative. Adding -1.5 s to second 0 passes
  // -1 and -500000000, which becomes -2 and 500000000.
  int64_t rem = ns % kNanosPerSecond;
  int64_t out;
  if (__builtin_add_overflow(sec_, sec, &out)) {
    out = sec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Unix(out, nsec_ + rem, zone_);
}

kit::Duration Time::Sub(const Time& o) const {
  // Whole seconds first, so that far-apart times saturate instead of
  // overflowing.
  __int128 ns = static_cast<__int128>(sec_ - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  if (ns > std::numeric_limits<int64_t>::max()) return kit::Duration::max();
  if (ns < std::numeric_limits<int64_t>::min()) return kit::Duration::min();
  return kit::Duration(static_cast<int64_t>(ns));
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using std::chrono::system_clock;
  using Dur = system_clock::duration;
  __int128 ns = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  // Multiplies before dividing to keep precision, in 128 bits because the product exceeds 64. A
  // clock coarser than a nanosecond loses the remainder toward zero.
  __int128 ticks = ns * Dur::period::den / (static_cast<__int128>(Dur::period::num) * kNanosPerSecond);
  if (ticks > Dur::max().count()) return system_clock::time_point::max();
  if (ticks < Dur::min().count()) return system_clock::time_point::min();
  return system_clock::time_point(Dur(static_cast<Dur::rep>(ticks)));
}

std::string Time::FormatRFC3339Nano() const {
  int32_t off = Offset();
  Civil c = CivilFromSeconds(sec_, off);
  // Any zone whose offset is zero at this instant prints as "Z", so its name is not kept in the
  // text.
  std::string zone = off == 0 ? "Z" : OffsetText(off, true);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", YearText(c.year), c.month, c.day, c.hour, c.minute,
                     c.second, FractionText(nsec_), zone);
}

std::string Time::String() const {
  int32_t off = Offset();
  Civil c = CivilFromSeconds(sec_, off);
  // Offset and abbreviation are both those of this instant, as in "2024-07-15 12:00:00 +0200
  // CEST".
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", YearText(c.year), c.month, c.day, c.hour, c.minute,
                     c.second, FractionText(nsec_), OffsetText(off, false), zone_.AbbrevAt(sec_));
}

kit::Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return kit::Error::New(fmt::format("parsing time \"{}\" as RFC 3339: {}", text, why));
  };
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!Digits(text, &pos, 4, &year) || !Expect(text, &pos, '-') || !Digits(text, &pos, 2, &month) ||
      !Expect(text, &pos, '-') || !Digits(text, &pos, 2, &day) || !Expect(text, &pos, 'T') ||
      !Digits(text, &pos, 2, &hour) || !Expect(text, &pos, ':') || !Digits(text, &pos, 2, &minute) ||
      !Expect(text, &pos, ':') || !Digits(text, &pos, 2, &second)) {
    return fail("bad syntax");
  }
  // Must come before the day check, since DaysIn indexes its table by month.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nsec = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond the nanosecond are read and dropped.
      if (digits < 9) nsec = nsec * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("bad fractional second");
    // Scales a short fraction to nanoseconds: ".5" reads 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  // The offset is mandatory, and this also guards the read of text[pos] below.
  if (pos >= text.size()) return fail("missing zone offset");
  bool utc = false;
  int64_t offset = 0;
  if (text[pos] == 'Z') {
    utc = true;
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!Digits(text, &pos, 2, &oh) || !Expect(text, &pos, ':') || !Digits(text, &pos, 2, &om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // The sign covers the minutes too: "-03:30" is -(10800 + 1800) = -12600.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("bad zone offset");
  }
  if (pos != text.size()) return fail("extra text after the time");

  // The fields are wall time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  int64_t unix = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  if (utc) return Unix(unix, nsec, Zone::UTC());
  // A numeric offset that matches the host's at that same instant takes the local zone, and so its
  // abbreviation; otherwise it stays an unnamed fixed offset.
  if (LocalOffset(unix, nullptr) == offset) return Unix(unix, nsec, Zone::Local());
  return Unix(unix, nsec, Zone::Fixed("", static_cast<int32_t>(offset)));
}

kit::Result<std::string> Time::MarshalJSON() const {
  Civil c = CivilFromSeconds(sec_, Offset());
  // Checks the year as it will be printed, after the offset: 9999-12-31 23:30 UTC at +01:00 falls
  // in year 10000 and is refused. ParseRFC3339 reads exactly four year digits.
  if (c.year < 0 || c.year > 9999) return kit::Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  return "\"" + FormatRFC3339Nano() + "\"";
}

kit::Error Time::UnmarshalJSON(std::string_view data) {
  // A JSON null succeeds and leaves the time as it was.
  if (data == "null") return {};
  // The size test also refuses a lone quote, which would otherwise count as both the opening and
  // the closing one.
  if (data.size() < 2 || data.front() != '"' || data.back() != '"') {
    return kit::Error::New("Time.UnmarshalJSON: input is not a JSON string");
  }
  // The text between the quotes is parsed as it stands, without decoding JSON escapes. On an error
  // the current value is kept.
  kit::Result<Time> t = ParseRFC3339(data.substr(1, data.size() - 2));
  if (!t) return t.error();
  *this = std::move(*t);
  return {};
}

}  // namespace typeconv
