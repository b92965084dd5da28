/*
 * Turns flag text into typed values and back. The array types share one path: NextRawItem cuts at
 * commas outside quotes and brackets, with IndexCloseQuote finding where such a span ends, and
 * UnquoteItem then strips the quotes. Byte sizes are brought to one spelling before they are
 * parsed. A password keeps either literal text or a source path, and a Get first re-reads the
 * source if the library clock says it is due, then returns the cached value.
 */
#include "lib/flagutil/flagutil.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>

#include "kit/fatal.h"
#include "kit/forever.h"
#include "kit/quote.h"
#include "kit/stdlog.h"
#include "lib/fasttime/fasttime.h"

namespace flagutil {
namespace {

// The closing character of a quote or bracket, or 0 for any other.
char CloseChar(char open) {
  switch (open) {
    case '"':
      return '"';
    case '\'':
      return '\'';
    case '[':
      return ']';
    case '{':
      return '}';
    case '(':
      return ')';
    default:
      return 0;
  }
}

// The index in `s` (the text after an opening character) of the character
// that closes it, or npos.
size_t IndexCloseQuote(std::string_view s, char close) {
  // Inside quotes only the same quote character counts, and only after an even number of
  // backslashes: one backslash escapes the quote, two are an escaped backslash followed by a real
  // close.
  if (close == '"' || close == '\'') {
    for (size_t from = 0;;) {
      size_t n = s.find(close, from);
      if (n == std::string_view::npos) return n;
      size_t backslashes = 0;
      while (backslashes < n && s[n - 1 - backslashes] == '\\') backslashes++;
      if (backslashes % 2 == 0) return n;
      from = n + 1;
    }
  }
  for (size_t from = 0;;) {
    size_t n = s.find_first_of("\"'[]{}()", from);
    if (n == std::string_view::npos) return n;
    if (s[n] == close) return n;
    const char nested = CloseChar(s[n]);
    // A closer of the wrong kind gives up the whole span, so for "[a,(b]" the search fails at the
    // "]" while looking for ")".
    if (nested == 0) return std::string_view::npos;
    size_t m = IndexCloseQuote(s.substr(n + 1), nested);
    if (m == std::string_view::npos) return m;
    // `m` counts from just after the nested opener, so this lands just past the nested closer.
    from = n + 1 + m + 1;
  }
}

// The next raw item of `s` and the rest after it (starting at its comma,
// or empty).
std::pair<std::string_view, std::string_view> NextRawItem(std::string_view s) {
  for (size_t from = 0;;) {
    size_t n = s.find_first_of(",\"'[{(", from);
    if (n == std::string_view::npos) return {s, {}};
    if (s[n] == ',') return {s.substr(0, n), s.substr(n)};
    size_t m = IndexCloseQuote(s.substr(n + 1), CloseChar(s[n]));
    // An opener without a closer is an ordinary character: the scan goes on right behind it, and
    // "(a,b" still splits into "(a" and "b".
    from = m == std::string_view::npos ? n + 1 : n + 1 + m + 1;
  }
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not itself replaced. `from`
  // must not be empty, as it would then match forever.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

std::string UnquoteItem(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    // Text that is not validly quoted, such as "a\qb", falls through to the lenient path, which
    // cuts the quotes and undoes only \" and \\.
    if (kit::Result<std::string> u = kit::Unquote(v); u) return std::move(*u);
    std::string s(v.substr(1, v.size() - 2));
    return ReplaceAll(ReplaceAll(std::move(s), "\\\"", "\""), "\\\\", "\\");
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string s(v.substr(1, v.size() - 2));
    return ReplaceAll(ReplaceAll(std::move(s), "\\'", "'"), "\\\\", "\\");
  }
  return std::string(v);
}

// Parses a byte size after normalisation ("2MiB", "1.5KB", "100").
kit::Result<int64_t> ParseBytes(std::string_view s) {
  static constexpr struct {
    std::string_view suffix;
    double factor;
    int times;
  } kSuffixes[] = {{"KB", 1000, 1},  {"MB", 1000, 2},  {"GB", 1000, 3},  {"TB", 1000, 4},
                   {"KiB", 1024, 1}, {"MiB", 1024, 2}, {"GiB", 1024, 3}, {"TiB", 1024, 4}};
  std::string_view num = s;
  double factor = 1;
  int times = 0;
  // No suffix is the tail of another ("MiB" does not end in "MB"), so the order of the table does
  // not matter.
  for (const auto& sx : kSuffixes) {
    if (s.ends_with(sx.suffix)) {
      num = s.substr(0, s.size() - sx.suffix.size());
      factor = sx.factor;
      times = sx.times;
      break;
    }
  }
  const std::string text(num);
  char* end = nullptr;
  // strtod alone would also take "inf", hexadecimal and leading blanks; the character check shuts
  // these out, and the comparison of `end` rejects leftovers such as the "e" of "1e".
  const bool plain = !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string::npos;
  double f = plain ? std::strtod(text.c_str(), &end) : 0;
  if (!plain || end != text.c_str() + text.size()) {
    return kit::Errorf("cannot parse {}: invalid number {}", kit::Quote(s), kit::Quote(num));
  }
  for (int i = 0; i < times; i++) f *= factor;
  // 2^63 itself is out of range: the largest double below it is the limit.
  if (!std::isfinite(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
    return kit::Errorf("cannot parse {}: value out of range", kit::Quote(s));
  }
  // The cast drops the fraction towards zero, so -1.9 gives -1. It is defined only because the
  // range check has run first.
  return static_cast<int64_t>(f);
}

// Gives the 64 random bytes that a Password holds between Set and the first successful read of its
// source. An empty placeholder would make the password empty for as long as the source cannot be
// read.
std::shared_ptr<const std::string> RandomValue() {
  std::string buf(64, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
    kit::Fatal(fmt::format("FATAL: cannot read random data: {}", reason));
  }
  return std::make_shared<const std::string>(std::move(buf));
}

}  // namespace

kit::FlagSet& CommandLine() {
  static kit::Forever<kit::FlagSet> fs("tessera");
  return fs.value;
}

std::vector<std::string> ParseArrayValues(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto [item, rest] = NextRawItem(s);
    out.push_back(UnquoteItem(item));
    if (rest.empty()) return out;
    // Drops the comma that `rest` starts with. For "a," this leaves an empty text, which takes one
    // more round and yields a final empty item; an empty input likewise yields one empty item.
    s = rest.substr(1);
  }
}

std::string ArrayString::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); i++) {
    if (i > 0) out += ',';
    const std::string& v = values_[i];
    // Quotes an item that holds a character the splitter acts on, or a line break, so that its
    // commas are not taken for separators when the text is read again.
    out += v.find_first_of(",'\"{[(\n") == std::string::npos ? v : kit::Quote(v);
  }
  return out;
}

kit::Error ArrayString::Set(std::string_view text) {
  // Appends to the earlier values, which is how repeated flags add up.
  for (std::string& v : ParseArrayValues(text)) values_.push_back(std::move(v));
  return {};
}

std::string ArrayString::GetOptionalArg(size_t i) const {
  if (i < values_.size()) return values_[i];
  return values_.size() == 1 ? values_[0] : std::string();
}

std::string ArrayBool::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); i++) {
    if (i > 0) out += ',';
    out += values_[i] ? "true" : "false";
  }
  return out;
}

kit::Error ArrayBool::Set(std::string_view text) {
  for (const std::string& v : ParseArrayValues(text)) {
    // The gap in "true,,0" counts as false without reaching ParseBool.
    if (v.empty()) {
      values_.push_back(false);
      continue;
    }
    kit::Result<bool> b = kit::ParseBool(v);
    // Stops at the first bad item but keeps those already appended: "1,yes" fails and leaves one
    // true.
    if (!b) return b.error();
    values_.push_back(*b);
  }
  return {};
}

bool ArrayBool::GetOptionalArg(size_t i) const {
  if (i < values_.size()) return values_[i];
  return values_.size() == 1 && values_[0];
}

kit::Error Bytes::Set(std::string_view text) {
  if (text.empty()) {
    n_ = 0;
    value_string_.clear();
    return {};
  }
  std::string norm(text);
  for (char& c : norm) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I') c = 'i';
  }
  kit::Result<int64_t> n = ParseBytes(norm);
  if (!n) return n.error();
  // Number and text change together, and only after parsing succeeded, so a failed Set leaves the
  // old pair.
  n_ = *n;
  value_string_ = std::move(norm);
  return {};
}

Password::Password(std::string flag_name, fscore::Source src)
    : flag_name_(std::move(flag_name)), src_(std::move(src)), value_(std::make_shared<const std::string>()) {}

kit::Error Password::Set(std::string_view text) {
  // Zero makes the next Get read the new source at once, whatever was scheduled for the old one.
  next_refresh_.store(0);
  if (text.starts_with("file://")) {
    source_path_ = std::string(text.substr(7));
    value_.Store(RandomValue());
  } else if (text.starts_with("http://") || text.starts_with("https://")) {
    source_path_ = std::string(text);
    value_.Store(RandomValue());
  } else {
    source_path_.clear();
    value_.Store(std::make_shared<const std::string>(text));
  }
  return {};
}

std::string Password::Get() {
  MaybeReread();
  return *value_.Load();
}

// Refreshes the cached secret when due: a read at second 100 sets the limit to 102, so a Get at
// 101 uses the cache and one at 102 reads again. The library clock must be running; while it stays
// at 0, nothing is read again after the first attempt.
void Password::MaybeReread() {
  if (source_path_.empty()) return;
  const uint64_t now = fasttime::UnixTimestamp();
  if (now < next_refresh_.load()) return;
  // Set before the read, so that a failing source is also tried, and logged, only every two
  // seconds, and callers who see the new limit meanwhile get the cached value instead of reading
  // too.
  next_refresh_.store(now + 2);
  kit::Result<std::string> data = fscore::ReadFileOrHTTP(src_, source_path_);
  if (!data) {
    kit::StdLogPrint(
        fmt::format("flagutil: fall back to the previous password for -{}, since failed to re-read it from {}: {}",
                    flag_name_, kit::Quote(source_path_), data.error().Message()));
    return;
  }
  value_.Store(std::make_shared<const std::string>(std::move(*data)));
}

ArrayString* NewArrayString(kit::FlagSet& fs, std::string name, std::string description) {
  description +=
      "\nSupports an `array` of values separated by comma or specified via multiple flags."
      "\nValue can contain comma inside single-quoted or double-quoted string, {}, [] and () braces.";
  return fs.Var(std::make_unique<ArrayString>(), std::move(name), std::move(description));
}

ArrayBool* NewArrayBool(kit::FlagSet& fs, std::string name, std::string description) {
  description +=
      "\nSupports `array` of values separated by comma or specified via multiple flags."
      "\nEmpty values are set to false.";
  return fs.Var(std::make_unique<ArrayBool>(), std::move(name), std::move(description));
}

Bytes* NewBytes(kit::FlagSet& fs, std::string name, int64_t def, std::string description) {
  description += "\nSupports the following optional suffixes for `size` values: KB, MB, GB, TB, KiB, MiB, GiB, TiB";
  return fs.Var(std::make_unique<Bytes>(def), std::move(name), std::move(description));
}

Password* NewPassword(kit::FlagSet& fs, std::string name, std::string description) {
  description += fmt::format(
      "\nFlag value can be read from the given file when using -{0}=file:///abs/path/to/file or "
      "-{0}=file://./relative/path/to/file . Flag value can be read from the given http/https url when using "
      "-{0}=http://host/path or -{0}=https://host/path",
      name);
  // Copies `name`, which is still needed for the registration and is moved only there.
  auto pw = std::make_unique<Password>(name);
  return fs.Var(std::move(pw), std::move(name), std::move(description));
}

}  // namespace flagutil
