#include "brisa/internal/decoder/optdec/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/native/native.h"
#include "brisa/internal/native/types/jsonchar.h"
#include "brisa/utf8/utf8.h"
#include "kit/fatal.h"

namespace brisa::optdec {
namespace {

using types::IsDigit;
using types::IsSpace;

// A parser holds about 2 MiB; keep a bounded number for reuse so that a
// burst of concurrent decodes does not pin memory for the process life.
constexpr size_t kMaxPooledParsers = 16;

struct ParserPool {
  std::mutex mu;
  std::vector<Parser*> free;
};

ParserPool& Pool() {
  static ParserPool* pool = new ParserPool();  // never destroyed: used until exit
  return *pool;
}

constexpr char kPaddingBytes[kPadding] = {'x', '"', 'x'};

}  // namespace

std::string_view ParseCodeMessage(int code) {
  static constexpr std::string_view kMessages[] = {
      "ok",
      "control chars in string",
      "invalid escaped chars in string",
      "invalid number",
      "float infinity",
      "eof",
      "invalid chars",
      "expect a json key",
      "expect a `:`",
      "expect a `,` or `}`",
      "expect a `,` or `]`",
      "failed in json visitor",
      "invalid escaped unicodes",
      "invalid literal(true/false/null)",
      "json is exceeded max depth 4096, cause stack overflow",
  };
  if (code >= 0 && static_cast<size_t>(code) < std::size(kMessages)) return kMessages[code];
  return "unknown error";
}

kit::Error CheckTextSize(uint64_t n) {
  if (n <= kMaxTextSize) return {};
  return kit::Errorf("json: input of {} bytes is too large to parse, the limit is {} bytes", n, kMaxTextSize);
}

Parser::Parser() : nodes(kDefaultNodes) {
  padded.reserve(kInitialPadded);
  parents.reserve(64);
}

kit::Error Parser::New(std::string_view text, int64_t a, consts::Options opts, Parser** out) {
  *out = nullptr;
  if (a < 0 || static_cast<uint64_t>(a) > text.size()) {
    return kit::Errorf("json: start position {} outside a text of {} bytes", a, text.size());
  }
  std::string_view json = text.substr(static_cast<size_t>(a));
  // Checked before and after correction: each bad byte grows to three.
  if (kit::Error err = CheckTextSize(json.size())) return err;

  Parser* p = nullptr;
  {
    ParserPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.free.empty()) {
      p = pool.free.back();
      pool.free.pop_back();
    }
  }
  if (p == nullptr) p = new Parser();

  p->Json = json;
  if ((opts & consts::ValidateString) != 0 && !utf8::ValidateString(json)) {
    p->corrected.clear();
    utf8::CorrectWith(p->corrected, json, utf8::kRuneError);
    p->Json = p->corrected;
    p->Utf8Inv = true;
    if (kit::Error err = CheckTextSize(p->Json.size())) {
      p->Free();
      return err;
    }
  }
  p->padded.clear();
  p->padded.append(p->Json);
  p->padded.append(kPaddingBytes, kPadding);
  p->start = 0;
  p->cur = 0;
  p->end = p->Json.size();
  p->options = opts;
  p->nbuf = NodeBuf{};
  p->nbuf.nstart = 0;
  p->nbuf.nend = p->nodes.size();
  p->parents.clear();
  *out = p;
  return {};
}

void Parser::Free() {
  options = 0;
  padded.clear();
  if (!backup.empty()) {
    nodes.swap(backup);
    backup = NodeStore();
  }
  start = cur = end = 0;
  Json = {};
  corrected.clear();
  if (corrected.capacity() > kInitialPadded) corrected.shrink_to_fit();
  nbuf = NodeBuf{};
  parents.clear();
  Utf8Inv = false;
  isEface = false;
  maxDepth = kMaxDepth;
  {
    ParserPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mu);
    if (pool.free.size() < kMaxPooledParsers) {
      pool.free.push_back(this);
      return;
    }
  }
  delete this;
}

int Parser::Parse() {
  const consts::Options saved = options;
  // Raw number nodes are made only for dynamic targets.
  if (!isEface) options &= ~consts::UseNumber;
  int code = ParseWithPadding(this);
  if (code == kCodeNodesFull) {
    if (nbuf.ncur != nodes.size()) {
      kit::Fatal(fmt::format("current len: {}, real len: {} cap: {}", nbuf.ncur, nodes.size(), nodes.capacity()));
    }
    // One node needs at least two bytes of text, except the last one of
    // the document: no text of this length can fill the new array.
    NodeStore larger(Json.size() / 2 + 2);
    std::copy(nodes.begin(), nodes.end(), larger.begin());
    backup.swap(nodes);
    nodes.swap(larger);
    nbuf.nstart = 0;
    nbuf.nend = nodes.size();
    // The result is final: by the bound above a second kCodeNodesFull
    // cannot happen, and would be reported as a parse failure, not retried.
    code = ParseWithPadding(this);
  }
  options = saved;
  return code;
}

kit::Error Parser::FixError(int code) const {
  if (code == kCodeOK) return {};
  if (cur == start) code = kCodeEOF;
  return kit::Error::Make<errors::SyntaxError>(static_cast<int64_t>(cur - start) - 1, std::string(Json), types::kErrOK,
                                               std::string(ParseCodeMessage(code)));
}

// ---------------------------------------------------------------------------
// The parse routine.

namespace {

enum State : int {
  kValue = 0,    // a value must follow (root, after ',' in an array, after ':')
  kArrayFirst,   // just after '[': a value or ']'
  kObjectFirst,  // just after '{': a key or '}'
  kKey,          // after ',' in an object: a key
  kAfter,        // a value is complete
  kDone,
};

class Routine {
 public:
  explicit Routine(Parser* p)
      : p_(p), buf_(p->padded.data()), end_(p->end), string_stop_(native::Bound().string_stop) {}

  int Run();

 private:
  void SkipSpace() {
    size_t c = p_->cur;
    while (c < end_ && IsSpace(buf_[c])) c++;
    p_->cur = c;
  }
  bool Full() const { return p_->nbuf.ncur >= p_->nbuf.nend; }
  void Put(uint8_t type, size_t pos, uint64_t val) {
    RawNode& n = p_->nodes[p_->nbuf.ncur++];
    n.typ = (static_cast<uint64_t>(pos) << 32) | type;
    n.val = val;
  }
  // Fails at byte i: cur just past it, so the error names it.
  int FailAt(size_t i, int code) {
    p_->cur = i + 1 <= end_ ? i + 1 : end_;
    return code;
  }
  int ParseString(bool key);
  int ParseNumber();
  int ParseLiteral(std::string_view word, uint8_t type);
  int Open(uint8_t type, State next);
  int Close();

  Parser* p_;
  char* buf_;
  size_t end_;
  // Looked up once per parse: every string goes through it.
  native::StringStopFn string_stop_;
};

int Routine::ParseString(bool key) {
  const size_t q = p_->cur;  // the opening quote
  size_t i = q + 1;
  const size_t content = i;
  bool escaped = false;
  size_t first_escape = 0;
  // The first control byte that follows a backslash: the escape skip
  // steps over it, but it is refused once the string is known to end.
  size_t escaped_control = SIZE_MAX;
  const auto text_end = static_cast<int64_t>(end_);
  for (;;) {
    i = static_cast<size_t>(string_stop_(buf_, text_end, static_cast<int64_t>(i)));
    if (i >= end_) {
      p_->cur = end_;
      return kCodeEOF;
    }
    const char c = buf_[i];
    if (c == '"') break;
    if (c == '\\') {
      if (!escaped) first_escape = i;
      escaped = true;
      if (i + 1 < end_ && static_cast<uint8_t>(buf_[i + 1]) < 0x20 && escaped_control == SIZE_MAX) {
        escaped_control = i + 1;
      }
      i += 2;  // the escaped byte cannot end the string
      if (i > end_) {
        p_->cur = end_;
        return kCodeEOF;
      }
      continue;
    }
    return FailAt(i, kCodeControlChar);
  }
  const size_t close = i;
  if (escaped_control != SIZE_MAX) return FailAt(escaped_control, kCodeControlChar);
  uint64_t len = close - content;
  uint8_t type = NodeString;
  if (escaped) {
    int64_t ep = -1;
    const uint64_t flags = (p_->options & consts::UseUnicodeErrors) != 0 ? 0 : types::kUnquoteReplaceBad;
    // Unescaped text is never longer, so it is written over the escaped
    // one; the run before the first backslash stays as it is.
    const size_t head = first_escape - content;
    int64_t n = native::Unquote(buf_ + first_escape, static_cast<int64_t>(len - head), buf_ + first_escape, &ep, flags);
    if (n < 0) {
      size_t at = ep < 0 ? content : first_escape + static_cast<size_t>(ep);
      if (at >= close) at = close - 1;
      return FailAt(at, -n == types::kErrInvalidEscape ? kCodeInvalidEscape : kCodeInvalidUnicode);
    }
    n += static_cast<int64_t>(head);
    len = static_cast<uint64_t>(n);
    type = NodeStringEsc;
  }
  Put(type, content, len);
  p_->cur = close + 1;
  p_->nbuf.stat.str++;
  if (key) p_->nbuf.stat.object_keys++;
  return kCodeOK;
}

int Routine::ParseLiteral(std::string_view word, uint8_t type) {
  const size_t s = p_->cur;
  for (size_t k = 0; k < word.size(); k++) {
    if (s + k >= end_) {
      p_->cur = end_;
      return kCodeEOF;
    }
    if (buf_[s + k] != word[k]) return FailAt(s + k, kCodeInvalidLiteral);
  }
  Put(type, s, 0);
  p_->cur = s + word.size();
  return kCodeOK;
}

}  // namespace

bool IsNumberText(std::string_view text) {
  const ScannedNumber n = ScanNumber(text, false);
  return n.code == kCodeOK && n.end == text.size();
}

ScannedNumber ScanNumber(std::string_view text, bool convert) {
  ScannedNumber r;
  const char* buf = text.data();
  const size_t end = text.size();
  size_t i = 0;
  const auto fail = [&](size_t at, int code) {
    r.code = code;
    r.end = at;
    return r;
  };
  const bool neg = i < end && buf[i] == '-';
  if (neg) i++;
  // A digit must come next: its absence at the end is a cut number.
  const auto need_digit = [&]() { return fail(i, i >= end ? kCodeEOF : kCodeInvalidNumber); };
  if (i >= end || !IsDigit(buf[i])) return need_digit();
  uint64_t mag = 0;
  bool overflow = false;
  if (buf[i] == '0') {
    i++;
  } else {
    while (i < end && IsDigit(buf[i])) {
      const uint64_t d = static_cast<uint64_t>(buf[i] - '0');
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      mag = mag * 10 + d;
      i++;
    }
  }
  const size_t int_end = i;
  bool is_float = false;
  if (i < end && buf[i] == '.') {
    is_float = true;
    i++;
    if (i >= end || !IsDigit(buf[i])) return need_digit();
    while (i < end && IsDigit(buf[i])) i++;
  }
  const size_t frac_end = i;
  int64_t exp = 0;
  if (i < end && (buf[i] == 'e' || buf[i] == 'E')) {
    is_float = true;
    i++;
    bool eneg = false;
    if (i < end && (buf[i] == '+' || buf[i] == '-')) {
      eneg = buf[i] == '-';
      i++;
    }
    if (i >= end || !IsDigit(buf[i])) return need_digit();
    while (i < end && IsDigit(buf[i])) {
      if (exp < 1000000000) exp = exp * 10 + (buf[i] - '0');
      i++;
    }
    if (eneg) exp = -exp;
  }
  r.end = i;
  if (!convert) return r;
  if (!is_float && !overflow) {
    if (!neg) {
      r.type = NodeUint;
      r.val = mag;
      return r;
    }
    // "-0" stays a signed node with value 0: an integer target reads 0, a
    // float or dynamic one -0, and an unsigned one refuses the sign.
    if (mag <= (uint64_t{1} << 63)) {
      r.type = NodeSint;
      r.val = ~mag + 1;
      return r;
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(buf, buf + i, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell which by the decimal
    // exponent of the first significant digit.
    int64_t lead = -1;  // index among all digits of the first non-zero one
    int64_t k = 0;
    for (size_t j = neg ? 1 : 0; j < frac_end; j++) {
      if (buf[j] == '.') continue;
      if (buf[j] != '0') {
        lead = k;
        break;
      }
      k++;
    }
    const int64_t int_digits = static_cast<int64_t>(int_end - (neg ? 1 : 0));
    if (lead >= 0 && int_digits - lead + exp > 0) return fail(0, kCodeFloatInf);
    d = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != buf + i) {
    return fail(0, kCodeInvalidNumber);
  }
  r.type = NodeFloat;
  std::memcpy(&r.val, &d, sizeof r.val);
  return r;
}

bool ParseJSONFloat(std::string_view text, double* out) {
  const ScannedNumber n = ScanNumber(text, true);
  if (n.code != kCodeOK || n.end != text.size()) return false;
  *out = NumberNodeF64(n.type, n.val);
  return true;
}

namespace {

int Routine::ParseNumber() {
  const size_t s = p_->cur;
  const bool raw = (p_->options & consts::UseNumber) != 0;
  const std::string_view text(buf_ + s, end_ - s);
  ScannedNumber n = ScanNumber(text, !raw);
  if (n.code == kCodeEOF) {
    p_->cur = end_;
    return kCodeEOF;
  }
  // A number beyond the double range is valid JSON: it is kept as its text,
  // and the reader that needs its value refuses it.
  const bool keep_text = raw || n.code == kCodeFloatInf;
  if (n.code == kCodeFloatInf) n = ScanNumber(text, false);
  if (n.code != kCodeOK) return FailAt(s + n.end, n.code);
  p_->nbuf.stat.number++;
  Put(keep_text ? static_cast<uint8_t>(NodeRawNumber) : n.type, s, keep_text ? n.end : n.val);
  p_->cur = s + n.end;
  return kCodeOK;
}

int Routine::Open(uint8_t type, State next) {
  NodeBuf& nb = p_->nbuf;
  if (nb.depth >= p_->maxDepth) return FailAt(p_->cur, kCodeMaxDepth);
  const size_t at = nb.ncur;
  Put(type, p_->cur, 0);
  p_->parents.push_back(static_cast<uint32_t>(at));
  nb.parent = static_cast<int64_t>(at);
  nb.depth++;
  if (static_cast<uint64_t>(nb.depth) > nb.stat.max_depth) {
    nb.stat.max_depth = static_cast<uint32_t>(nb.depth);
  }
  if (type == NodeObject) {
    nb.stat.object++;
  } else {
    nb.stat.array++;
  }
  p_->cur++;
  nb.state = next;
  return kCodeOK;
}

int Routine::Close() {
  NodeBuf& nb = p_->nbuf;
  const uint32_t at = p_->parents.back();
  p_->parents.pop_back();
  RawNode& n = p_->nodes[at];
  const uint64_t span = nb.ncur - at;
  n.val = (span << 32) | (n.val & 0xFFFFFFFFull);
  nb.parent = p_->parents.empty() ? -1 : static_cast<int64_t>(p_->parents.back());
  nb.depth--;
  p_->cur++;
  nb.state = kAfter;
  return kCodeOK;
}

int Routine::Run() {
  NodeBuf& nb = p_->nbuf;
  for (;;) {
    switch (nb.state) {
      case kValue: {
        SkipSpace();
        if (p_->cur >= end_) return kCodeEOF;
        if (Full()) return kCodeNodesFull;
        if (nb.parent >= 0) {
          RawNode& pn = p_->nodes[static_cast<size_t>(nb.parent)];
          if ((pn.typ & 0xFF) == NodeArray) {
            pn.val++;
            nb.stat.array_elems++;
          }
        }
        const char c = buf_[p_->cur];
        int code = kCodeOK;
        switch (c) {
          case '{':
            code = Open(NodeObject, kObjectFirst);
            break;
          case '[':
            code = Open(NodeArray, kArrayFirst);
            break;
          case '"':
            code = ParseString(false);
            nb.state = kAfter;
            break;
          case 't':
            code = ParseLiteral("true", NodeTrue);
            nb.state = kAfter;
            break;
          case 'f':
            code = ParseLiteral("false", NodeFalse);
            nb.state = kAfter;
            break;
          case 'n':
            code = ParseLiteral("null", NodeNull);
            nb.state = kAfter;
            break;
          default:
            if (c == '-' || IsDigit(c)) {
              code = ParseNumber();
              nb.state = kAfter;
            } else {
              code = FailAt(p_->cur, kCodeInvalidChar);
            }
        }
        if (code != kCodeOK) return code;
        break;
      }
      case kArrayFirst:
        SkipSpace();
        if (p_->cur >= end_) return kCodeEOF;
        if (buf_[p_->cur] == ']') {
          Close();
        } else {
          nb.state = kValue;
        }
        break;
      case kObjectFirst:
        SkipSpace();
        if (p_->cur >= end_) return kCodeEOF;
        if (buf_[p_->cur] == '}') {
          Close();
        } else {
          nb.state = kKey;
        }
        break;
      case kKey: {
        SkipSpace();
        if (p_->cur >= end_) return kCodeEOF;
        if (buf_[p_->cur] != '"') return FailAt(p_->cur, kCodeExpectKey);
        if (Full()) return kCodeNodesFull;
        p_->nodes[static_cast<size_t>(nb.parent)].val++;
        if (int code = ParseString(true); code != kCodeOK) return code;
        SkipSpace();
        if (p_->cur >= end_) return kCodeEOF;
        if (buf_[p_->cur] != ':') return FailAt(p_->cur, kCodeExpectColon);
        p_->cur++;
        nb.state = kValue;
        break;
      }
      case kAfter: {
        if (nb.parent < 0) {
          nb.state = kDone;
          return kCodeOK;
        }
        SkipSpace();
        if (p_->cur >= end_) return kCodeEOF;
        const char c = buf_[p_->cur];
        const bool in_object = (p_->nodes[static_cast<size_t>(nb.parent)].typ & 0xFF) == NodeObject;
        if (c == ',') {
          p_->cur++;
          nb.state = in_object ? kKey : kValue;
        } else if (in_object ? c == '}' : c == ']') {
          Close();
        } else {
          return FailAt(p_->cur, in_object ? kCodeExpectObjectSep : kCodeExpectArraySep);
        }
        break;
      }
      default:
        return kCodeOK;
    }
  }
}

}  // namespace

int ParseWithPadding(Parser* p) { return Routine(p).Run(); }

}  // namespace brisa::optdec
