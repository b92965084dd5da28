/*
 * Builds the text of decoding errors and the error values that carry it. A syntax or mismatch
 * error is normally printed through DescribeAt, which gets an excerpt window from CalcBounds and
 * draws dots and a caret beneath it; Quote then turns that text into its one-line form. A
 * SyntaxError made by Windowed already holds just its excerpt, so its Description takes a separate
 * path that converts Pos to an offset within it. The builders copy the source text but keep the
 * type record as a bare pointer, which must still be valid when the error is printed.
 */
#include "brisa/internal/decoder/errors/errors.h"

#include <fmt/format.h>

#include <algorithm>

#include "kit/quote.h"

namespace brisa::errors {
std::string Quote(std::string_view s) { return kit::Quote(s); }

// For a position inside the text, lbound + lwidth == pos holds throughout, which keeps the caret
// under its byte. With size 100 and pos 95, the window [79, 111) overflows by 11 and slides to
// [68, 100), with 27 dots before the caret and 4 after.
Bounds CalcBounds(int64_t size, int64_t pos) {
  if (pos >= size || pos < 0) return {0, 0, size, 0};
  int64_t lbound = pos - 16;
  int64_t rbound = pos + 16;
  int64_t lwidth = 16;
  if (lbound < 0) {
    lbound = 0;
    rbound = 32;
    lwidth = pos;
  }
  if (rbound > size) {
    int64_t over = rbound - size;
    // Slides only if lbound stays above zero. Otherwise the window is just cut short: size 20, pos
    // 18 gives [2, 20).
    if (lbound > over) {
      lbound -= over;
      lwidth += over;
    }
    rbound = size;
  }
  int64_t rwidth = rbound - lbound - lwidth - 1;
  if (lwidth < 0) lwidth = 0;
  if (rwidth < 0) rwidth = 0;
  return {lbound, lwidth, rbound, rwidth};
}

// Looks at the first byte alone, so `null` gets the empty word like any unlisted byte.
std::string_view KindWordAt(std::string_view src, int64_t pos) {
  if (pos < 0 || pos >= static_cast<int64_t>(src.size())) return "";
  switch (src[static_cast<size_t>(pos)]) {
    case '"':
      return "string";
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return "number";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case '{':
      return "object";
    default:
      return "";
  }
}

namespace {

std::string DescribeAt(int64_t pos, std::string_view src, types::ParsingError code, std::string_view msg) {
  // With no text to excerpt, the fields are printed raw: an empty msg stays empty here instead of
  // falling back to the message of the code.
  if (src.empty()) {
    return fmt::format(
        "no sources available, the input json is empty: "
        "errors.SyntaxError{{Pos:{}, Src:{}, Code:0x{:x}, Msg:{}}}",
        pos, Quote(src), static_cast<uint64_t>(code), Quote(msg));
  }
  const Bounds b = CalcBounds(static_cast<int64_t>(src.size()), pos);
  std::string message = msg.empty() ? types::ParsingErrorMessage(code) : std::string(msg);
  return fmt::format("at index {}: {}\n\n\t{}\n\t{}^{}\n", pos, message,
                     src.substr(static_cast<size_t>(b.lbound), static_cast<size_t>(b.rbound - b.lbound)),
                     std::string(static_cast<size_t>(b.lwidth), '.'), std::string(static_cast<size_t>(b.rwidth), '.'));
}

std::string TypeName(const rt::TypeRecord* t) { return t == nullptr ? std::string("<nil>") : std::string(t->String()); }

}  // namespace

std::string SyntaxError::ErrMessage() const { return Msg.empty() ? types::ParsingErrorMessage(Code) : Msg; }

std::string SyntaxError::Description() const {
  if (Base < 0) return "Syntax error " + DescribeAt(Pos, Src, Code, Msg);
  // Pos counts from the start of the full text, Src from Base. The clamp keeps the dot count valid
  // when Pos lies outside the window.
  const int64_t caret = std::clamp<int64_t>(Pos - Base, 0, static_cast<int64_t>(Src.size()));
  const int64_t after = std::max<int64_t>(0, static_cast<int64_t>(Src.size()) - caret - 1);
  return fmt::format("Syntax error at index {}: {}\n\n\t{}\n\t{}^{}\n", Pos, ErrMessage(), Src,
                     std::string(static_cast<size_t>(caret), '.'), std::string(static_cast<size_t>(after), '.'));
}

// Picks its window much as CalcBounds does, but a position past the end still gets the tail of a
// long text: size 100, pos 200 keeps [68, 100).
SyntaxError SyntaxError::Windowed(std::string_view text, int64_t pos, types::ParsingError code, std::string msg) {
  const auto size = static_cast<int64_t>(text.size());
  int64_t start = pos - 16, end = pos + 16;
  if (pos < 16) {
    start = 0;
    end = 32;
  }
  if (end > size) {
    const int64_t excess = end - size;
    if (excess < start) start -= excess;
    end = size;
  }
  // A short text with a distant position can leave start beyond the end, where substr would throw.
  // Size 10, pos 50 gives start 34, clamped to 10, hence an empty excerpt.
  start = std::clamp<int64_t>(start, 0, size);
  end = std::max(end, start);
  SyntaxError e(pos, std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start))), code,
                std::move(msg));
  // Setting Base, even to 0, is what switches Description to the windowed layout.
  e.Base = start;
  return e;
}

std::string SyntaxError::Message() const { return Quote(Description()); }

std::string MismatchTypeError::Description() const {
  return fmt::format("Mismatch type {} with value {} {}", TypeName(Type), KindWordAt(Src, Pos),
                     DescribeAt(Pos, Src, types::kErrMismatch, ""));
}

std::string MismatchTypeError::Message() const {
  return fmt::format("Mismatch type {} with value {} {}", TypeName(Type), KindWordAt(Src, Pos),
                     Quote(DescribeAt(Pos, Src, types::kErrMismatch, "")));
}

std::string UnmarshalTypeError::Message() const {
  return fmt::format("json: cannot unmarshal {} into value of type {}", Value, TypeName(Type));
}

std::string InvalidUnmarshalError::Message() const {
  if (Type == nullptr) return "json: Unmarshal(nil)";
  if (Type->Kind() != rt::Kind::kPointer) {
    return fmt::format("json: Unmarshal(non-pointer {})", Type->String());
  }
  return fmt::format("json: Unmarshal(nil {})", Type->String());
}

kit::Error ErrorWrap(std::string_view src, int64_t pos, types::ParsingError code) {
  return kit::Error::Make<SyntaxError>(pos, std::string(src), code);
}

kit::Error ErrorMismatch(std::string_view src, int64_t pos, const rt::TypeRecord* type) {
  return kit::Error::Make<MismatchTypeError>(pos, std::string(src), type);
}

// The empty value leaves two spaces in a row in the message.
kit::Error ErrorType(const rt::TypeRecord* type) { return kit::Error::Make<UnmarshalTypeError>(std::string(), type); }

kit::Error ErrorValue(std::string_view value, const rt::TypeRecord* type) {
  return kit::Error::Make<UnmarshalTypeError>(std::string(value), type);
}

kit::Error ErrorField(std::string_view name) { return kit::Error::New("json: unknown field " + Quote(name)); }

}  // namespace brisa::errors
