#include "brisa/internal/decoder/errors/errors.h"

#include <fmt/format.h>

namespace brisa::errors {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// byte does not start a valid sequence (overlong forms, surrogates and
// values beyond U+10FFFF are invalid).
int DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    *rune = (uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    uint32_t r = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r < 0xE000)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t r = (uint32_t(c & 0x07) << 18) | (uint32_t(b(i + 1) & 0x3F) << 12) |
                 (uint32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

// Whether a character beyond ASCII prints: separators other than the
// ASCII space, format characters, C1 controls, private use and
// non-characters do not.
bool Printable(uint32_t r) {
  if (r < 0xA0) return false;  // C1 controls (ASCII is handled by the caller)
  switch (r) {
    case 0xA0: case 0xAD: case 0x1680: case 0x180E: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default: break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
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
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t rune = 0;
    int n = DecodeRune(s, i, &rune);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      i++;
      continue;
    }
    if (Printable(rune)) {
      out.append(s.substr(i, static_cast<size_t>(n)));
    } else if (rune < 0x10000) {
      out += fmt::format("\\u{:04x}", rune);
    } else {
      out += fmt::format("\\U{:08x}", rune);
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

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

std::string_view KindWordAt(std::string_view src, int64_t pos) {
  if (pos < 0 || pos >= static_cast<int64_t>(src.size())) return "";
  switch (src[static_cast<size_t>(pos)]) {
    case '"': return "string";
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return "number";
    case '[': return "array";
    case 't': case 'f': return "bool";
    case '{': return "object";
    default: return "";
  }
}

namespace {

std::string DescribeAt(int64_t pos, std::string_view src, types::ParsingError code,
                       std::string_view msg) {
  if (src.empty()) {
    return fmt::format(
        "no sources available, the input json is empty: "
        "errors.SyntaxError{{Pos:{}, Src:{}, Code:0x{:x}, Msg:{}}}",
        pos, Quote(src), static_cast<uint64_t>(code), Quote(msg));
  }
  const Bounds b = CalcBounds(static_cast<int64_t>(src.size()), pos);
  std::string message = msg.empty() ? types::ParsingErrorMessage(code) : std::string(msg);
  return fmt::format("at index {}: {}\n\n\t{}\n\t{}^{}\n", pos, message,
                     src.substr(static_cast<size_t>(b.lbound),
                                static_cast<size_t>(b.rbound - b.lbound)),
                     std::string(static_cast<size_t>(b.lwidth), '.'),
                     std::string(static_cast<size_t>(b.rwidth), '.'));
}

std::string TypeName(const rt::TypeRecord* t) {
  return t == nullptr ? std::string("<nil>") : std::string(t->String());
}

}  // namespace

std::string SyntaxError::ErrMessage() const {
  return Msg.empty() ? types::ParsingErrorMessage(Code) : Msg;
}

std::string SyntaxError::Description() const {
  return "Syntax error " + DescribeAt(Pos, Src, Code, Msg);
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

kit::Error ErrorType(const rt::TypeRecord* type) {
  return kit::Error::Make<UnmarshalTypeError>(std::string(), type);
}

kit::Error ErrorValue(std::string_view value, const rt::TypeRecord* type) {
  return kit::Error::Make<UnmarshalTypeError>(std::string(value), type);
}

kit::Error ErrorField(std::string_view name) {
  return kit::Error::New("json: unknown field " + Quote(name));
}

}  // namespace brisa::errors
