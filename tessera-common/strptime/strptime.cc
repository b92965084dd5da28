/*
 * Parses a time from text by a strptime-like format and converts times back to calendar fields.
 * Reader walks the format and the value side by side and collects what it reads in Fields; Build
 * then combines these into a zone, a year and wall-clock seconds, so that directives which affect
 * each other may come in either order. An epoch directive skips Build and yields nanoseconds
 * directly. ParseTimeZone separately turns a zone's text into a Location, from a GMT offset or by
 * name.
 */
#include "strptime/strptime.h"

#include <array>
#include <exception>
#include <limits>
#include <string>

#include "kit/quote.h"
#include "regex/regex.h"
#include "strptime/civil.h"

namespace commonstrptime {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;

constexpr std::array<std::string_view, 12> kLongMonths = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 2> kHalves = {"AM", "PM"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

kit::Error CannotParse(char letter) { return kit::Errorf("cannot parse \"%{}\"", letter); }
kit::Error TooShort() { return kit::Error::New("time is too short"); }

// Whether a run of letters is a zone abbreviation the parser accepts.
bool IsAbbreviation(std::string_view s) {
  if (s == "UTC" || s == "GMT" || s == "ChST" || s == "MeST") return true;
  for (char c : s) {
    if (!IsUpper(c)) return false;
  }
  // Three capitals pass, as in CET, while four or five must end in T, as in CEST. An empty run
  // gets here too and fails on its size before back() is evaluated.
  return s.size() == 3 || ((s.size() == 4 || s.size() == 5) && s.back() == 'T');
}

// What the directives collect.
struct Fields {
  // The defaults stand for 1900-01-01 00:00:00 and remain where the format has no directive for a
  // part. In day_of_year and century, -1 means not given, since 0 is a valid century.
  int64_t year = 1900;
  int64_t month = 1;
  int64_t day = 1;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int64_t nanosecond = 0;
  int64_t day_of_year = -1;
  int64_t century = -1;
  bool pm = false;
  bool offset_mark = false;
  bool name_mark = false;
  int32_t offset = 0;
  // Both views point into the parsed value, which must outlive the Fields.
  std::string_view offset_text;  // as written, for the zone name
  std::string_view abbrev;
  bool epoch = false;
  int64_t epoch_nanos = 0;
};

class Reader {
 public:
  Reader(std::string_view value, std::string_view format) : value_(value), format_(format) {}

  // Walks the format; stops early at %s and %F.
  kit::Error Run(Fields* f, bool full_match) {
    for (size_t i = 0; i < format_.size(); ++i) {
      char c = format_[i];
      if (c != '%') {
        if (kit::Error err = Literal(c)) return err;
        continue;
      }
      if (i + 1 == format_.size()) return kit::Error::New("format has invalid \"%\"");
      if (kit::Error err = Directive(format_[++i], f)) return err;
      // An epoch settles the whole result, so neither the rest of the format nor the full_match
      // check below applies.
      if (f->epoch) return {};
    }
    if (full_match && pos_ < value_.size()) {
      return kit::Errorf("unparsed string {}", kit::Quote(value_.substr(pos_)));
    }
    return {};
  }

 private:
  kit::Error Literal(char c) {
    if (pos_ >= value_.size()) return TooShort();
    if (value_[pos_] != c) return kit::Error::New("time does not match format");
    ++pos_;
    return {};
  }

  // One to `limit` digits within [lowest, highest].
  kit::Error Number(int limit, int64_t lowest, int64_t highest, char letter, int64_t* out, int* digits = nullptr) {
    int64_t n = 0;
    int read = 0;
    // Reads as many digits as the limit allows: %m on 123 takes 12 and leaves the 3 to whatever
    // follows. The largest limit in use is 13 digits, so n cannot overflow.
    while (read < limit && pos_ < value_.size() && IsDigit(value_[pos_])) {
      n = n * 10 + (value_[pos_++] - '0');
      ++read;
    }
    if (read == 0 || n < lowest || n > highest) return CannotParse(letter);
    *out = n;
    if (digits) *digits = read;
    return {};
  }

  // The first entry of `table` that the value continues with, ASCII case
  // ignored; its 1-based index.
  template <size_t N>
  kit::Error Any(const std::array<std::string_view, N>& table, char letter, int64_t* out) {
    for (size_t e = 0; e < N; ++e) {
      std::string_view entry = table[e];
      if (value_.size() - pos_ < entry.size()) continue;
      bool same = true;
      for (size_t k = 0; k < entry.size() && same; ++k) {
        char a = entry[k], b = value_[pos_ + k];
        // Bit 0x20 is what separates A from a. The table entries hold only letters, so no digit or
        // sign can pass for one of them.
        same = a == b || (a | 0x20) == (b | 0x20);
      }
      if (same) {
        pos_ += entry.size();
        *out = static_cast<int64_t>(e) + 1;
        return {};
      }
    }
    return CannotParse(letter);
  }

  // Exactly two digits at the position: 2; one digit then something else
  // or the end: 1; no digit: 0.
  int DigitRun(size_t at) const {
    if (at >= value_.size() || !IsDigit(value_[at])) return 0;
    return at + 1 < value_.size() && IsDigit(value_[at + 1]) ? 2 : 1;
  }

  kit::Error Offset(Fields* f) {
    size_t start = pos_;
    if (pos_ >= value_.size()) return TooShort();
    char sign = value_[pos_];
    if (sign != '+' && sign != '-') return kit::Error::New("time zone offset must start with '+' or '-'");
    size_t at = pos_ + 1;
    int run = DigitRun(at);
    if (run == 0) return CannotParse('z');
    if (run == 1) return kit::Error::New("time zone offset hour must be 2 digits");
    int64_t hours = (value_[at] - '0') * 10 + (value_[at + 1] - '0');
    at += 2;
    if (at >= value_.size()) return TooShort();
    if (value_[at] == ':') ++at;
    run = DigitRun(at);
    if (run == 0)
      return at >= value_.size() ? kit::Error::New("time zone offset minute must be 2 digits") : CannotParse('z');
    if (run == 1) return kit::Error::New("time zone offset minute must be 2 digits");
    int64_t minutes = (value_[at] - '0') * 10 + (value_[at + 1] - '0');
    at += 2;
    if (hours > 23 || minutes > 59) return CannotParse('z');
    // The position moves only once the whole offset is valid. +05:30 and +0530 both give (5 * 60 +
    // 30) * 60 = 19800 seconds, and a minus sign negates hours and minutes together.
    pos_ = at;
    f->offset = static_cast<int32_t>((sign == '-' ? -1 : 1) * (hours * 60 + minutes) * 60);
    f->offset_mark = true;
    f->offset_text = value_.substr(start, at - start);
    return {};
  }

  kit::Error DayPadded(Fields* f) {
    if (pos_ >= value_.size()) return TooShort();
    // A one-digit day needs a space before it; a bare 7 is refused below for not having two
    // digits.
    if (value_[pos_] == ' ') {
      if (pos_ + 1 >= value_.size()) return TooShort();
      char d = value_[pos_ + 1];
      if (d < '1' || d > '9') return CannotParse('e');
      f->day = d - '0';
      pos_ += 2;
      return {};
    }
    int run = DigitRun(pos_);
    if (run == 0) return CannotParse('e');
    if (run == 1) return kit::Error::New("day must be 2 digits");
    int64_t day = (value_[pos_] - '0') * 10 + (value_[pos_ + 1] - '0');
    if (day < 1 || day > 31) return CannotParse('e');
    f->day = day;
    pos_ += 2;
    return {};
  }

  kit::Error Epoch(int limit, int64_t unit, char letter, Fields* f) {
    int64_t n = 0;
    if (kit::Error err = Number(limit, 0, std::numeric_limits<int64_t>::max(), letter, &n)) return err;
    // Ten digits of seconds can exceed int64_t nanoseconds: 9999999999 * 1000000000 is about
    // 10^19, while the limit is about 9.22 * 10^18.
    if (__builtin_mul_overflow(n, unit, &f->epoch_nanos)) return kit::Error::New("unix time out of range");
    f->epoch = true;
    return {};
  }

  kit::Error Directive(char d, Fields* f) {
    int64_t n = 0;
    switch (d) {
      case '%':
        return Literal('%');
      case 'Y':
      case 'G':
        return Number(4, 0, 9999, d, &f->year);
      case 'y':
      case 'g':
        if (kit::Error err = Number(2, 0, 99, d, &n)) return err;
        // Gives 2000 to 2099; a %C before or after it replaces the century in Build.
        f->year = 2000 + n;
        return {};
      case 'C':
        return Number(2, 0, 99, d, &f->century);
      case 'm':
        return Number(2, 1, 12, d, &f->month);
      case 'B':
        return Any(kLongMonths, d, &f->month);
      case 'b':
      case 'h':
        return Any(kShortMonths, d, &f->month);
      case 'd':
        return Number(2, 1, 31, d, &f->day);
      case 'e':
        return DayPadded(f);
      case 'j':
        return Number(3, 1, 366, d, &f->day_of_year);
      case 'H':
        return Number(2, 0, 23, d, &f->hour);
      case 'I':
        if (kit::Error err = Number(2, 1, 12, d, &n)) return err;
        // 12 becomes 0, so 12 AM is hour 0, and the 12 hours that Build adds for PM make 12 PM
        // hour 12.
        f->hour = n % 12;
        return {};
      case 'p':
      case 'P':
        if (kit::Error err = Any(kHalves, d, &n)) return err;
        if (n == 2) f->pm = true;
        return {};
      case 'M':
        return Number(2, 0, 59, d, &f->minute);
      case 'S':
        return Number(2, 0, 59, d, &f->second);
      case 'f': {
        int digits = 0;
        if (kit::Error err = Number(9, 0, 999'999'999, d, &n, &digits)) return err;
        // The digits are a decimal fraction, so their count matters: a single 5 is multiplied by
        // ten eight times and gives 500000000 nanoseconds.
        for (int k = digits; k < 9; ++k) n *= 10;
        f->nanosecond = n;
        return {};
      }
      case 'A':
        // A weekday name has to match the table, but its index stays in n and does not affect the
        // date.
        return Any(kLongDays, d, &n);
      case 'a':
        return Any(kShortDays, d, &n);
      case 'z':
        return Offset(f);
      case 'Z': {
        // The whole run of letters is taken before it is judged, so CETX is refused and not read
        // as CET with an X left over.
        size_t end = pos_;
        while (end < value_.size() && IsLetter(value_[end])) ++end;
        std::string_view run = value_.substr(pos_, end - pos_);
        if (!IsAbbreviation(run)) return kit::Errorf("cannot parse {} with \"%Z\"", kit::Quote(run));
        f->abbrev = run;
        f->name_mark = true;
        pos_ = end;
        return {};
      }
      case 's':
        return Epoch(10, kNanosPerSecond, d, f);
      case 'F':
        return Epoch(13, kNanosPerMilli, d, f);
      default:
        return kit::Errorf("invalid format: unknown format specifier \"%{}\"", d);
    }
  }

  std::string_view value_;
  std::string_view format_;
  size_t pos_ = 0;
};

// Seconds of the wall clock since 1970-01-01 00:00:00; nothing for a year
// outside the calendar's range.
std::optional<int64_t> WallSeconds(const Fields& f, int64_t year) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  int y = static_cast<int>(year);
  // A day of the year takes precedence over month and day: day 60 of 2023 is 1 January plus 59
  // days, which is 1 March.
  int64_t day =
      f.day_of_year >= 0 ? MonthStart(y, 1) + f.day_of_year - 1 : MonthStart(y, static_cast<int>(f.month)) + f.day - 1;
  return day * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

// A zone is a shared pointer: the result is made once at the end, so that a
// parse copies its zone once and no default zone is made and dropped.
ParseResult Build(const Fields& f, const Location& location, bool set_year, int64_t year_arg, const Location& local,
                  const kit::Clock& clock) {
  bool unknown_zone = false;
  int64_t year = f.year;
  // With 19 for %C and 85 for %y, f.year is 2085, and 2085 % 100 + 19 * 100 gives 1985.
  if (f.century >= 0) year = year % 100 + f.century * 100;

  Location zone = location;
  if (f.offset_mark || f.name_mark) {
    // The abbreviation, if there is one, names the zone even when a numeric offset was read too.
    // With +05:30 alone the name is UTC+05:30.
    std::string name = f.name_mark ? std::string(f.abbrev) : "UTC" + std::string(f.offset_text);
    int32_t offset = f.offset;
    // A numeric offset wins over the abbreviation's own. Without one, the local zone is asked what
    // the abbreviation means, except for UTC and GMT, which keep the default of 0. An abbreviation
    // it does not know also gets 0, and unknown_zone reports that in the result.
    if (!f.offset_mark && f.abbrev != "UTC" && f.abbrev != "GMT") {
      std::optional<int64_t> wall = WallSeconds(f, year);
      std::optional<int32_t> known = local.AbbrevOffset(f.abbrev, wall.value_or(0));
      unknown_zone = !known;
      offset = known.value_or(0);
    }
    zone = Location::Fixed(std::move(name), offset);
  }

  if (set_year) {
    if (year_arg != 0) {
      year = year_arg;
    } else {
      // The current year depends on the zone, so the zone must be settled first: at 23:30 UTC on
      // 31 December, a zone one hour ahead is already in the next year.
      int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
      year = YearOfDay(FloorDiv(now + zone.Lookup(now).offset, kSecondsPerDay));
    }
  }

  Fields g = f;
  if (f.pm) g.hour += 12;
  std::optional<int64_t> wall = WallSeconds(g, year);
  if (!wall) return ParseResult{Time(), 0, false, false, kit::Errorf("year {} out of range", year)};
  int64_t unix_sec = zone.FromLocal(*wall);
  return ParseResult{Time(unix_sec, static_cast<int32_t>(f.nanosecond), std::move(zone)), 0, false, unknown_zone, {}};
}

}  // namespace

std::optional<int64_t> Time::UnixNano() const {
  int64_t ns = 0;
  // Nanoseconds in an int64_t reach only into the year 2262, so both the product and the sum are
  // checked.
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nsec_, &ns)) {
    return std::nullopt;
  }
  return ns;
}

CivilTime Time::Civil() const {
  CivilTime c;
  c.offset = zone_.Lookup(sec_).offset;
  int64_t local = sec_ + c.offset;
  // Flooring keeps sod within 0 to 86399 before 1970 as well: local -1 gives day -1 and sod 86399,
  // which is 23:59:59 on 1969-12-31. Plain division would give day 0 and sod -1.
  int64_t day = FloorDiv(local, kSecondsPerDay);
  int64_t sod = local - day * kSecondsPerDay;
  auto date = DateOfDay(day);
  c.year = static_cast<int>(date.year());
  c.month = static_cast<int>(static_cast<unsigned>(date.month()));
  c.day = static_cast<int>(static_cast<unsigned>(date.day()));
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nsec_;
  return c;
}

ParseResult Parse(std::string_view value, std::string_view format, const Location& location, bool set_year,
                  int64_t year, bool full_match, const Location& local, const kit::Clock& clock) {
  try {
    Fields f;
    kit::Error err = Reader(value, format).Run(&f, full_match);
    // An epoch value is already absolute, so location, set_year and year play no part in it.
    if (!err && f.epoch) return ParseResult{Time(), f.epoch_nanos, true, false, {}};
    ParseResult r = err ? ParseResult{Time(), 0, false, false, err} : Build(f, location, set_year, year, local, clock);
    // Errors from Reader and from Build alike get the value and the format added here.
    if (r.err) r.err = kit::Errorf("parse time({}) with format({}) fail: {}", value, format, r.err);
    return r;
  } catch (const std::exception& e) {
    ParseResult r;
    r.err = kit::Errorf("parse time({}) with format({}) panic: {}", value, format, e.what());
    return r;
  }
}

std::optional<Location> ParseTimeZone(std::string_view text, const Location& local) {
  if (text.empty()) return std::nullopt;
  if (text == "Local") return local;
  static const regex::Regex gmt = regex::MustCompile(R"(^((GMT)([-+])(\d{1,2}):{0,1}(\d{1,2}))$)");
  auto groups = gmt.FindAllCapturedSubstring(text);
  if (!groups.ok()) return std::nullopt;
  // The five entries are the pattern's groups: g[0] is the outer one and so the full text, g[2]
  // the sign, g[3] the hours and g[4] the minutes. With one or two digits each, stoi cannot throw.
  // GMT+8:30 gives 8 * 3600 + 30 * 60 = 30600 seconds.
  if (groups->size() == 5) {
    const std::vector<std::string>& g = *groups;
    int hours = std::stoi(g[3]);
    int minutes = std::stoi(g[4]);
    if (hours > 14 || minutes > 59) return std::nullopt;
    int32_t offset = hours * 3600 + minutes * 60;
    return Location::Fixed(g[0], g[2] == "-" ? -offset : offset);
  }
  // Text of another form, including GMT+8 without minutes, is looked up as a zone name.
  return Location::Load(text);
}

}  // namespace commonstrptime
