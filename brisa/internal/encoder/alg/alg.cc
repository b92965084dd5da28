#include "brisa/internal/encoder/alg/alg.h"

#include <fmt/format.h>

#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/internal/native/native.h"
#include "brisa/internal/native/types/types.h"

namespace brisa::alg {

// ---- Strings ----

void Quote(Bytes* buf, std::string_view s, bool dbl) {
  if (s.empty()) {
    buf->Append(dbl ? std::string_view("\"\\\"\\\"\"") : std::string_view("\"\""));
    return;
  }
  buf->Append(dbl ? std::string_view("\"\\\"") : std::string_view("\""));
  const char* p = s.data();
  int64_t n = static_cast<int64_t>(s.size());
  // Most strings need no escapes: room for all of them plus the closing
  // quotes usually avoids a second round.
  buf->Reserve(n + 3);
  const uint64_t flags = dbl ? types::kQuoteDouble : 0;
  for (;;) {
    int64_t room = buf->Free();
    int64_t r = native::Quote(p, n, buf->End(), &room, flags);
    buf->len += room;
    if (r >= 0) break;
    int64_t consumed = ~r;
    p += consumed;
    n -= consumed;
    buf->GrowTo(buf->cap * 2 > buf->len + 8 ? buf->cap * 2 : buf->len + 8);
  }
  buf->Append(dbl ? std::string_view("\\\"\"") : std::string_view("\""));
}

void HtmlEscape(Bytes* dst, std::string_view src) {
  int64_t n = static_cast<int64_t>(src.size());
  if (dst->Free() < n + 64) dst->GrowTo(dst->len + n * 3 / 2 + 64);
  const char* p = src.data();
  for (;;) {
    int64_t room = dst->Free();
    int64_t r = native::HTMLEscape(p, n, dst->End(), &room);
    dst->len += room;
    if (r >= 0) break;
    int64_t consumed = ~r;
    p += consumed;
    n -= consumed;
    dst->GrowTo(dst->cap * 2 > dst->len + 8 ? dst->cap * 2 : dst->len + 8);
  }
}

// ---- Numbers ----

namespace {

void EnsureFree(Bytes* buf, int64_t n) {
  if (buf->Free() >= n) return;
  int64_t c = buf->len + buf->cap / 2 + n;
  if (c < 32) c = 32;
  buf->GrowTo(c);
}

}  // namespace

void F64toa(Bytes* buf, double v) {
  if (v == 0) {
    buf->Push('0');
    return;
  }
  EnsureFree(buf, 64);
  int64_t n = native::F64toa(buf->End(), v);
  if (n > 0) buf->len += n;
}

void F32toa(Bytes* buf, float v) {
  if (v == 0) {
    buf->Push('0');
    return;
  }
  EnsureFree(buf, 64);
  int64_t n = native::F32toa(buf->End(), v);
  if (n > 0) buf->len += n;
}

void I64toa(Bytes* buf, int64_t v) {
  EnsureFree(buf, 32);
  buf->len += native::I64toa(buf->End(), v);
}

void U64toa(Bytes* buf, uint64_t v) {
  EnsureFree(buf, 32);
  buf->len += native::U64toa(buf->End(), v);
}

// ---- Validation ----

namespace {

struct Check {
  bool ok;
  int64_t pos;
  uint64_t code;  // types::ParsingError when !ok
};

Check CheckOne(std::string_view text) {
  if (text.empty()) return {false, -1, types::kErrEOF};
  types::Text t(text);
  int64_t p = 0;
  types::StateMachine* sm = types::NewStateMachine();
  int64_t r = native::ValidateOne(&t, &p, sm, 0);
  types::FreeStateMachine(sm);
  if (r < 0) return {false, p, static_cast<uint64_t>(-r)};
  int64_t n = t.n;
  p = native::Lspace(t.p, n, p);
  if (p < n) return {false, p, types::kErrInvalidChar};
  return {true, r, types::kErrOK};
}

kit::Error SyntaxErrorOf(std::string_view text, const Check& c) {
  if (c.code == types::kErrEOF || c.pos < 0 || c.pos >= static_cast<int64_t>(text.size())) {
    return kit::Error::Make<SyntaxError>("unexpected end of JSON input",
                                         static_cast<int64_t>(text.size()));
  }
  if (c.code != types::kErrInvalidChar) {
    return kit::Error::Make<SyntaxError>(
        fmt::format("{} at offset {}", types::ParsingErrorMessage(c.code), c.pos), c.pos);
  }
  char ch = text[static_cast<size_t>(c.pos)];
  std::string what = QuoteLiteral(std::string_view(&ch, 1));
  what.front() = '\'';
  what.back() = '\'';
  return kit::Error::Make<SyntaxError>(fmt::format("invalid character {} at offset {}", what, c.pos),
                                       c.pos);
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the string starting at text[i] (an opening quote) and returns the
// index after its closing quote. The text is valid JSON.
size_t CopyString(Bytes* out, std::string_view text, size_t i) {
  size_t j = i + 1;
  while (j < text.size()) {
    char c = text[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    j++;
    if (c == '"') break;
  }
  out->Append(text.data() + i, static_cast<int64_t>(j - i));
  return j;
}

}  // namespace

SyntaxError::SyntaxError(std::string msg, int64_t offset)
    : kit::ErrorRep(std::move(msg)), offset_(offset) {}

ValidResult Valid(std::string_view text) {
  Check c = CheckOne(text);
  return {c.ok, c.pos};
}

bool IsValidNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') i++;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    i++;
  } else {
    while (digit(i)) i++;
  }
  if (i < n && s[i] == '.') {
    i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  return i == n;
}

// ---- Compaction and indentation ----

kit::Error Compact(Bytes* buf, std::string_view text) {
  Check c = CheckOne(text);
  if (!c.ok) return SyntaxErrorOf(text, c);
  buf->Reserve(static_cast<int64_t>(text.size()));
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (ch == '"') {
      i = CopyString(buf, text, i);
    } else {
      if (!IsSpace(ch)) buf->Push(ch);
      i++;
    }
  }
  return {};
}

kit::Error Indent(Bytes* buf, std::string_view text, std::string_view prefix,
                  std::string_view indent) {
  Check c = CheckOne(text);
  if (!c.ok) return SyntaxErrorOf(text, c);
  buf->Reserve(static_cast<int64_t>(text.size()) * 2);
  int64_t depth = 0;
  bool pending = false;  // an opened container whose first entry is not written yet
  auto newline = [&](int64_t d) {
    buf->Push('\n');
    buf->Append(prefix);
    for (int64_t k = 0; k < d; k++) buf->Append(indent);
  };
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (IsSpace(ch)) {
      i++;
      continue;
    }
    if (pending && ch != ']' && ch != '}') {
      newline(depth);
      pending = false;
    }
    switch (ch) {
      case '"':
        i = CopyString(buf, text, i);
        continue;
      case '[':
      case '{':
        buf->Push(ch);
        depth++;
        pending = true;
        break;
      case ',':
        buf->Push(ch);
        newline(depth);
        break;
      case ':':
        buf->Push(':');
        buf->Push(' ');
        break;
      case ']':
      case '}':
        depth--;
        if (pending) {
          pending = false;  // empty container stays on one line
        } else {
          newline(depth);
        }
        buf->Push(ch);
        break;
      default:
        buf->Push(ch);
        break;
    }
    i++;
  }
  return {};
}

// ---- Own forms ----

kit::Error EncodeJsonMarshaler(Bytes* buf, const rt::TypeRecord* t, const void* self,
                               uint64_t opts) {
  std::string out;
  kit::Error err = t->CallMarshal(rt::Form::kMarshalJSON, self, &out);
  if (err) return err;
  if (opts & encoder::CompactMarshaler) return Compact(buf, out);
  if (!(opts & encoder::NoValidateJSONMarshaler)) {
    ValidResult v = Valid(out);
    if (!v.ok) {
      return kit::Errorf("invalid Marshaler output json syntax at {}: {}", v.pos,
                         QuoteLiteral(out));
    }
  }
  buf->Append(out);
  return {};
}

kit::Error EncodeTextMarshaler(Bytes* buf, const rt::TypeRecord* t, const void* self,
                               uint64_t opts) {
  std::string out;
  kit::Error err = t->CallMarshal(rt::Form::kMarshalText, self, &out);
  if (err) return err;
  if (opts & encoder::NoQuoteTextMarshaler) {
    buf->Append(out);
  } else {
    Quote(buf, out, false);
  }
  return {};
}

// ---- Quoted literals ----

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (0: invalid byte)
// and the code point.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (v < 0x800 || (v >= 0xD800 && v < 0xE000)) return 0;
    *r = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                 (b(i + 3) & 0x3Fu);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *r = v;
    return 4;
  }
  return 0;
}

// Characters that are not printed as they are: controls, format
// characters, separators other than the ASCII space, private use and
// non-characters.
bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string QuoteLiteral(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t k = DecodeRune(s, i, &r);
    if (k == 0) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (Printable(r)) {
          out.append(s.data() + i, k);
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += k;
  }
  out.push_back('"');
  return out;
}

}  // namespace brisa::alg
