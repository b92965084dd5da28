/*
 * Appends JSON text to growable byte buffers and checks or reshapes JSON that is already written.
 * Quoting and HTML escaping run a native routine in a loop: it fills the free space, tells how
 * much source it took, and the buffer grows before the next round. Compact and Indent first pass
 * the text through CheckOne, so their own scans rely on valid input and need no error paths. The
 * marshaler calls fetch a type's own output into a temporary string, then treat it as the option
 * bits ask.
 */
#include "brisa/internal/encoder/alg/alg.h"

#include "kit/quote.h"

#include <fmt/format.h>

#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/internal/native/native.h"
#include "brisa/internal/native/types/jsonchar.h"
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
    // room goes in as the free space and comes back as the bytes written. A negative r is the
    // complement of the source bytes consumed: -6 means five were taken before the output ran
    // full, and the next round resumes behind them.
    int64_t r = native::Quote(p, n, buf->End(), &room, flags);
    buf->len += room;
    if (r >= 0) break;
    int64_t consumed = ~r;
    p += consumed;
    n -= consumed;
    // Doubles the capacity unless that leaves too little room: cap 16 with len 10 gives 32, while
    // cap 4 with len 4 gives 12.
    buf->GrowTo(buf->cap * 2 > buf->len + 8 ? buf->cap * 2 : buf->len + 8);
  }
  buf->Append(dbl ? std::string_view("\\\"\"") : std::string_view("\""));
}

void HtmlEscape(Bytes* dst, std::string_view src) {
  int64_t n = static_cast<int64_t>(src.size());
  // Leaves room for some escapes up front: 100 source bytes with less than 164 free grow the
  // buffer to len + 214. Denser escapes are handled by the loop.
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

using types::IsSpace;

void EnsureFree(Bytes* buf, int64_t n) {
  if (buf->Free() >= n) return;
  // Adding half the old capacity keeps a run of small appends from regrowing each time: len 100,
  // cap 100 and n 32 give 182.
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

// Validates one value, then skips the white space behind it, so a second value or stray byte fails
// at its own index. On success pos is r, the start of the value, not its end.
Check CheckOne(std::string_view text) {
  if (text.empty()) return {false, -1, types::kErrEOF};
  types::Text t(text);
  int64_t p = 0;
  types::StateMachine* sm = types::NewStateMachine();
  int64_t r = native::ValidateOne(&t, &p, sm, 0);
  // Freed before the result is looked at, so the failing returns below release it too.
  types::FreeStateMachine(sm);
  if (r < 0) return {false, p, static_cast<uint64_t>(-r)};
  int64_t n = t.n;
  p = native::Lspace(t.p, n, p);
  if (p < n) return {false, p, types::kErrInvalidChar};
  return {true, r, types::kErrOK};
}

kit::Error SyntaxErrorOf(std::string_view text, const Check& c) {
  // A position outside the text has no byte to name and counts as input that ended early. This
  // test also keeps the text[c.pos] read below in range.
  if (c.code == types::kErrEOF || c.pos < 0 || c.pos >= static_cast<int64_t>(text.size())) {
    return kit::Error::Make<SyntaxError>("unexpected end of JSON input", static_cast<int64_t>(text.size()));
  }
  if (c.code != types::kErrInvalidChar) {
    return kit::Error::Make<SyntaxError>(fmt::format("{} at offset {}", types::ParsingErrorMessage(c.code), c.pos),
                                         c.pos);
  }
  char ch = text[static_cast<size_t>(c.pos)];
  std::string what = QuoteLiteral(std::string_view(&ch, 1));
  // The literal comes back in double quotes; swapping the outer pair shows the byte as '1' rather
  // than "1".
  what.front() = '\'';
  what.back() = '\'';
  return kit::Error::Make<SyntaxError>(fmt::format("invalid character {} at offset {}", what, c.pos), c.pos);
}

// Copies the string starting at text[i] (an opening quote) and returns the
// index after its closing quote. The text is valid JSON.
size_t CopyString(Bytes* out, std::string_view text, size_t i) {
  size_t j = i + 1;
  while (j < text.size()) {
    char c = text[j];
    if (c == '\\') {
      // Steps over the backslash and the byte after it together, so an escaped quote does not end
      // the string.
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

SyntaxError::SyntaxError(std::string msg, int64_t offset) : kit::ErrorRep(std::move(msg)), offset_(offset) {}

ValidResult Valid(std::string_view text) {
  Check c = CheckOne(text);
  return {c.ok, c.pos};
}

bool IsValidNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  // False past the end as well, so the callers below need no bounds check of their own.
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') i++;
  if (!digit(i)) return false;
  // A leading zero ends the integer part: for 01 the scan stops at index 1 and the final length
  // test fails.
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
  // Returning before the first write is what leaves buf unchanged on invalid input.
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

kit::Error Indent(Bytes* buf, std::string_view text, std::string_view prefix, std::string_view indent) {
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
    // The line break after an opening bracket waits for the next significant byte. A closing
    // bracket cancels it, which gives {} or []; any other byte writes it first.
    if (pending && ch != ']' && ch != '}') {
      newline(depth);
      pending = false;
    }
    switch (ch) {
      case '"':
        i = CopyString(buf, text, i);
        // Skips the i++ at the bottom, since CopyString already returned the index behind the
        // string.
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
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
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

kit::Error EncodeJsonMarshaler(Bytes* buf, const rt::TypeRecord* t, const void* self, uint64_t opts) {
  std::string out;
  kit::Error err = t->CallMarshal(rt::Form::kMarshalJSON, self, &out);
  if (err) return err;
  // Compact validates as it goes, so NoValidateJSONMarshaler makes no difference when both bits
  // are set.
  if (opts & encoder::CompactMarshaler) return Compact(buf, out);
  if (!(opts & encoder::NoValidateJSONMarshaler)) {
    ValidResult v = Valid(out);
    if (!v.ok) {
      return kit::Errorf("invalid Marshaler output json syntax at {}: {}", v.pos, QuoteLiteral(out));
    }
  }
  buf->Append(out);
  return {};
}

kit::Error EncodeTextMarshaler(Bytes* buf, const rt::TypeRecord* t, const void* self, uint64_t opts) {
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

std::string QuoteLiteral(std::string_view s) { return kit::Quote(s); }

}  // namespace brisa::alg
