/*
 * Reads C++ values out of parsed nodes. A node has a type tag, a position and a 64-bit payload,
 * which the tag makes an integer, the bits of a double or a text length; string text comes from
 * the context's JSON or, when it had escapes, from its buffer. One group of methods converts the
 * node itself, another converts a value written inside a string node, and both return false when
 * the node does not fit. The free functions at the end scan or convert plain text and return
 * errors instead.
 */
#include "brisa/internal/decoder/optdec/node.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/context.h"
#include "brisa/internal/decoder/optdec/parser.h"
#include "brisa/internal/native/native.h"
#include "brisa/internal/native/types/jsonchar.h"
#include "brisa/unquote/unquote.h"
#include "kit/fatal.h"

namespace brisa::optdec {
namespace {

using types::IsNumberByte;

// The whole text must be consumed, so "12.5" and "1e3" fail, as does a value past the range of
// uint64_t. Any sign is refused, even in "-0".
bool ParseU64Text(std::string_view s, uint64_t* out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A minus sign is accepted here, so "-0" gives 0; a plus sign is not.
bool ParseI64Text(std::string_view s, int64_t* out) {
  if (s.empty() || s[0] == '+') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

kit::Error InvalidNumber(std::string_view text, int64_t pos) {
  return kit::Error::Make<errors::SyntaxError>(pos, std::string(text), types::kErrOK, "invalid number");
}

}  // namespace

// The payload holds the bits of the double; memcpy reads them without breaking the aliasing rules.
double Node::F64() const {
  double d;
  std::memcpy(&d, &p_->val, sizeof d);
  return d;
}

bool Node::AsBool(bool* out) const {
  if (Type() == NodeFalse) {
    *out = false;
    return true;
  }
  if (Type() == NodeTrue) {
    *out = true;
    return true;
  }
  return false;
}

// A NodeSint ends in the default case, so a negative integer is refused rather than wrapped to a
// huge value.
bool Node::AsU64(const Context& ctx, uint64_t* out) const {
  switch (Type()) {
    case NodeUint:
      *out = U64();
      return true;
    case NodeRawNumber:
      return ParseU64Text(Number(ctx), out);
    default:
      return false;
  }
}

bool Node::AsI64(const Context& ctx, int64_t* out) const {
  switch (Type()) {
    case NodeUint:
      // Above this limit the same bits would read as a negative number: 9223372036854775808 would
      // become the smallest int64_t.
      if (U64() > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = I64();
      return true;
    case NodeSint:
      *out = I64();
      return true;
    case NodeRawNumber:
      return ParseI64Text(Number(ctx), out);
    default:
      return false;
  }
}

bool Node::AsF64(const Context& ctx, double* out) const {
  switch (Type()) {
    case NodeUint:
    case NodeSint:
    case NodeFloat:
      *out = NumberNodeF64(Type(), U64());
      return true;
    case NodeRawNumber:
      return ParseJSONFloat(Number(ctx), out);
    default:
      return false;
  }
}

// A zero payload under the signed tag means -0. Raw number text must match exactly, so "-0.0" does
// not count.
bool Node::IsMinusZero(const Context& ctx) const {
  switch (Type()) {
    case NodeSint:
      return U64() == 0;
    case NodeRawNumber:
      return Number(ctx) == "-0";
    default:
      return false;
  }
}

// Position is the first byte after the opening quote and the payload is the length. This holds for
// NodeString only; an escaped string has to be read from the buffer.
std::string_view Node::StringRef(const Context& ctx) const {
  return ctx.Json().substr(static_cast<size_t>(Position()), static_cast<size_t>(U64()));
}

std::string Node::StringCopyEsc(const Context& ctx) const {
  return std::string(ctx.Buffer() + Position(), static_cast<size_t>(U64()));
}

std::string_view Node::Number(const Context& ctx) const {
  return ctx.Json().substr(static_cast<size_t>(Position()), static_cast<size_t>(U64()));
}

// The view points into the context's JSON or buffer, so it must not be used after either is gone
// or overwritten; AsStr makes a copy.
bool Node::AsStrRef(const Context& ctx, std::string_view* out) const {
  switch (Type()) {
    case NodeString:
      *out = StringRef(ctx);
      return true;
    case NodeStringEsc:
      *out = std::string_view(ctx.Buffer() + Position(), static_cast<size_t>(U64()));
      return true;
    default:
      return false;
  }
}

bool Node::AsStr(const Context& ctx, std::string* out) const {
  std::string_view v;
  if (!AsStrRef(ctx, &v)) return false;
  out->assign(v);
  return true;
}

bool Node::AsStringText(const Context& ctx, std::string* out) const { return AsStr(ctx, out); }

bool Node::Equal(const Context& ctx, std::string_view name) const {
  return Type() == NodeString && StringRef(ctx) == name;
}

bool Node::AsNumber(const Context& ctx, std::string* out) const {
  if (IsStr()) {
    std::string_view v;
    AsStrRef(ctx, &v);
    // A quoted number such as "12" is taken without its quotes. Other strings fall through to
    // NonstrAsNumber, which refuses string nodes.
    if (IsNumberText(v)) {
      out->assign(v);
      return true;
    }
  }
  return NonstrAsNumber(ctx, out);
}

bool Node::NonstrAsNumber(const Context& ctx, std::string* out) const {
  if (Type() == NodeRawNumber) {
    out->assign(Number(ctx));
    return true;
  }
  if (Type() != NodeUint && Type() != NodeSint && Type() != NodeFloat) return false;
  // These nodes hold only the converted value, so the spelling is taken from the source again:
  // 1.50 comes back as "1.50", not "1.5".
  int64_t end = 0;
  if (kit::Error err = SkipNumberFast(ctx.Json(), Position(), &end)) return false;
  out->assign(ctx.Json().substr(static_cast<size_t>(Position()), static_cast<size_t>(end - Position())));
  return true;
}

std::string_view Node::AsRaw(const Context& ctx) const {
  const std::string_view json = ctx.Json();
  switch (Type()) {
    case NodeNull:
      return "null";
    case NodeFalse:
      return "false";
    case NodeTrue:
      return "true";
    case NodeString:
      // Position and length leave out the quotes, so one byte before and two more in length
      // restore them: content ab at 5 gives the 4 bytes from index 4.
      return json.substr(static_cast<size_t>(Position()) - 1, static_cast<size_t>(U64()) + 2);
    case NodeRawNumber:
      return Number(ctx);
    default:
      // Containers, converted numbers and escaped strings have no payload that gives their source
      // length (for an escaped string it is the unescaped length), so their end is found by
      // scanning.
      break;
  }
  // Strings with escapes start at their opening quote.
  int64_t pos = Type() == NodeStringEsc ? Position() - 1 : Position();
  std::string_view raw;
  if (kit::Error err = SkipOneFast(json, pos, &raw)) {
    kit::Fatal("should always be valid json here");
  }
  return raw;
}

namespace {

// The content of a string node that holds a value in text form.
bool StringContent(const Node& n, const Context& ctx, std::string_view* s) { return n.AsStrRef(ctx, s); }

}  // namespace

// For integers written as strings, such as "42". The content null gives zero and counts as
// success.
bool Node::ParseI64(const Context& ctx, int64_t* out) const {
  std::string_view s;
  if (!StringContent(*this, ctx, &s)) return false;
  if (s == "null") {
    *out = 0;
    return true;
  }
  return ParseI64Text(s, out);
}

bool Node::ParseU64(const Context& ctx, uint64_t* out) const {
  std::string_view s;
  if (!StringContent(*this, ctx, &s)) return false;
  if (s == "null") {
    *out = 0;
    return true;
  }
  return ParseU64Text(s, out);
}

bool Node::ParseF64(const Context& ctx, double* out) const {
  std::string_view s;
  if (!StringContent(*this, ctx, &s)) return false;
  if (s == "null") {
    *out = 0;
    return true;
  }
  return ParseJSONFloat(s, out);
}

bool Node::ParseBool(const Context& ctx, bool* out) const {
  std::string_view s;
  if (!StringContent(*this, ctx, &s)) return false;
  // Compared before any trimming, so " null " is not taken as null, while " true " passes because
  // ParseBoolText trims.
  if (s == "null") {
    *out = false;
    return true;
  }
  return ParseBoolText(s, out).ok();
}

// The content must itself be a quoted string: the JSON "\"abc\"" gives abc.
bool Node::ParseString(const Context& ctx, std::string* out) const {
  std::string_view s;
  if (!StringContent(*this, ctx, &s)) return false;
  if (s == "null") {
    out->clear();
    return true;
  }
  return UnquoteText(s, out).ok();
}

bool Node::ParseNumber(const Context& ctx, std::string* out) const {
  std::string_view s;
  if (!StringContent(*this, ctx, &s)) return false;
  if (s == "null") {
    out->clear();
    return true;
  }
  int64_t end = 0;
  // SkipNumberFast also succeeds on empty text and stops at a delimiter, so "1,2" ends at 1; the
  // extra tests refuse both.
  if (!SkipNumberFast(s, 0, &end).ok() || end != static_cast<int64_t>(s.size()) || s.empty()) {
    return false;
  }
  out->assign(s);
  return true;
}

// Checks only that the bytes can occur in a number, not their order. It stops at a delimiter or
// the end of the text: "12,3" from 0 gives 2. On an error *end is left alone.
kit::Error SkipNumberFast(std::string_view text, int64_t pos, int64_t* end) {
  int64_t i = pos < 0 ? 0 : pos;
  const int64_t n = static_cast<int64_t>(text.size());
  for (; i < n; i++) {
    const char c = text[static_cast<size_t>(i)];
    if (IsNumberByte(c)) continue;
    if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
    return InvalidNumber(text, i);
  }
  *end = i;
  return {};
}

// Unlike SkipNumberFast, white space is an error here, and at least one number byte must come
// before the delimiter.
kit::Error ValidNumberFast(std::string_view text) {
  size_t i = 0;
  for (; i < text.size(); i++) {
    const char c = text[i];
    if (IsNumberByte(c)) continue;
    if (c == ',' || c == ']' || c == '}') break;
    return InvalidNumber(text, static_cast<int64_t>(i));
  }
  if (i == 0) return InvalidNumber(text, 0);
  return {};
}

kit::Error SkipOneFast(std::string_view text, int64_t pos, std::string_view* raw) {
  types::Text t(text);
  int64_t p = pos;
  // A result of zero or more is the start of the value, with p moved to its end; a negative one is
  // an error code, with p as the error position.
  int64_t r = native::SkipOneFast(&t, &p);
  if (r < 0) {
    return kit::Error::Make<errors::SyntaxError>(p, std::string(text), types::kErrOK,
                                                 types::ParsingErrorText(static_cast<uint64_t>(-r)));
  }
  *raw = text.substr(static_cast<size_t>(r), static_cast<size_t>(p - r));
  return {};
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

kit::Error ParseBoolText(std::string_view text, bool* out) {
  std::string_view s = TrimSpace(text);
  if (s == "true") {
    *out = true;
    return {};
  }
  if (s == "false") {
    *out = false;
    return {};
  }
  return kit::Errorf("json: cannot read {} as a boolean", errors::Quote(text));
}

kit::Error UnquoteText(std::string_view text, std::string* out) {
  std::string_view s = TrimSpace(text);
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') {
    return kit::Errorf("json: cannot read {} as a string", errors::Quote(text));
  }
  std::string_view body = s.substr(1, s.size() - 2);
  // The body may hold neither a bare quote nor a control byte; an escaped
  // quote is fine.
  for (size_t i = 0; i < body.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x20) return kit::Errorf("json: cannot read {} as a string", errors::Quote(text));
    // Skips the escaped byte too, so the quote in a\"b is not mistaken for a bare one. Whether the
    // escape is valid is left to IntoBytes.
    if (c == '\\') {
      i++;
      continue;
    }
    if (c == '"') return kit::Errorf("json: cannot read {} as a string", errors::Quote(text));
  }
  // Cleared only after the scan, so text refused above leaves *out as it was.
  out->clear();
  int64_t pos = -1;
  if (unquote::IntoBytes(out, body, types::kUnquoteReplaceBad, &pos) != types::kErrOK) {
    return kit::Errorf("json: cannot read {} as a string", errors::Quote(text));
  }
  return {};
}

}  // namespace brisa::optdec
