/*
 * Turns times, strings and key-value fields into the text of a log record, appending to a caller's
 * buffer. A field list is written field by field, each key as a JSON string and each value by its
 * variant type; strings go through one escaping routine that keeps valid UTF-8 and replaces the
 * rest. Time text is cached per thread by whole second, so within one second only the milliseconds
 * are worked out anew.
 */
#include "basis/logp/field.h"

#include <cmath>
#include <ctime>

namespace logp {

namespace {

// Local-time conversion is costly and takes the time-zone lock, so each
// thread keeps the text of the last whole second it printed.
struct SecondCache {
  // A value that no converted time reaches, so the first AppendTime in a thread finds a mismatch
  // and fills the cache.
  int64_t second = INT64_MIN;
  char date_time[32] = {};  // "2024-05-06T10:15:30"
  size_t date_time_len = 0;
  char zone[8] = {};  // "+0800" or "Z"
  size_t zone_len = 0;
};

void FillCache(SecondCache& c, int64_t second) {
  std::time_t s = static_cast<std::time_t>(second);
  std::tm tm{};
  localtime_r(&s, &tm);
  c.date_time_len = std::strftime(c.date_time, sizeof c.date_time, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC. An offset of 19800 gives +0530: 19800 / 3600 is 5 and 19800 % 3600 / 60
  // is 30. The sign is taken off first so that both divisions work on a positive number.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    c.zone[0] = 'Z';
    c.zone_len = 1;
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    auto r = fmt::format_to_n(c.zone, sizeof c.zone, "{}{:02}{:02}", sign, off / 3600, off % 3600 / 60);
    c.zone_len = r.size;
  }
  c.second = second;
}

}  // namespace

void AppendTime(fmt::memory_buffer& out, TimePoint t) {
  thread_local SecondCache cache;
  auto ms_total = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, where plain division would round toward zero. At -1 ms
  // the second is -(1000 / 1000) = -1 and ms is -1 + 1000 = 999, so ms stays within 0 to 999 and
  // fits the three digits below.
  int64_t second = ms_total >= 0 ? ms_total / 1000 : -((-ms_total + 999) / 1000);
  int ms = static_cast<int>(ms_total - second * 1000);
  if (cache.second != second) FillCache(cache, second);
  out.append(cache.date_time, cache.date_time + cache.date_time_len);
  char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10)};
  out.append(frac, frac + 4);
  out.append(cache.zone, cache.zone + cache.zone_len);
}

std::string FormatTime(TimePoint t) {
  fmt::memory_buffer out;
  AppendTime(out, t);
  return fmt::to_string(out);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the bound before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They and
  // stray continuation bytes fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// JSON has no literal for NaN or infinity; quoting them keeps the record parseable.
void AppendNumber(fmt::memory_buffer& out, double d) {
  if (std::isnan(d)) {
    out.append(std::string_view("\"NaN\""));
  } else if (std::isinf(d)) {
    out.append(d > 0 ? std::string_view("\"+Inf\"") : std::string_view("\"-Inf\""));
  } else {
    fmt::format_to(fmt::appender(out), "{}", d);
  }
}

}  // namespace

// Copies plain text in runs: i moves ahead while start marks the run, which is flushed when a byte
// needs replacing. For a"b the loop flushes a, writes the escaped quote, and the append after the
// loop copies b.
void AppendJsonString(fmt::memory_buffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    // A valid sequence stays in the run whole. In an invalid one only the current byte is
    // replaced, so the next byte is examined afresh and may start good text.
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + start, s.data() + i);
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, esc + 6);
        } else {
          out.append(std::string_view("\\ufffd"));  // a byte that is not UTF-8
        }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.data() + s.size());
  out.push_back('"');
}

void AppendFieldJson(fmt::memory_buffer& out, const Field& f) {
  AppendJsonString(out, f.key);
  out.append(std::string_view(": "));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out.append(std::string_view("null"));
        } else if constexpr (std::is_same_v<V, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? std::string_view("true") : std::string_view("false"));
        } else if constexpr (std::is_same_v<V, double>) {
          AppendNumber(out, v);
        } else {
          // Only int64_t and uint64_t are left here; both print as bare decimal numbers.
          fmt::format_to(fmt::appender(out), "{}", v);
        }
      },
      f.value);
}

// Without braces a caller can join several lists into one object, but must write the separator
// between them itself, as commas go only between the fields of this span.
void AppendFieldsJson(fmt::memory_buffer& out, std::span<const Field> fields, bool braces) {
  if (braces) out.push_back('{');
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.append(std::string_view(", "));
    AppendFieldJson(out, fields[i]);
  }
  if (braces) out.push_back('}');
}

}  // namespace logp
