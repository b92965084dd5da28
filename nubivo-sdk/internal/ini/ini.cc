/*
 * Turns INI text into named sections of typed values in separate passes. Tokenize decodes the text
 * and cuts it into tokens, giving each literal a first value type. ParseAST drives the tokens
 * through a state table and returns statement nodes in text order. Walk hands these to a
 * DefaultVisitor, which opens a section at a heading and files the assignments below it there,
 * with NewValue converting the raw text. A failure in one pass ends the parse, so callers get the
 * whole result or an error.
 */
#include "nubivo-sdk/internal/ini/ini.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kit/quote.h"
#include "kit/unicode.h"
#include "platform/osenv/env.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"

namespace ini {

namespace {

// ---- text helpers ----

using kit::DecodeUtf8;
using kit::EncodeUtf8;

// White space as Unicode defines it.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A carriage return counts only with a line feed behind it. IsLineBreak accepts a lone one, so
// Tokenize does not take it as white space either and, outside a comment, reads it as literal
// text.
bool IsNewline(std::u32string_view s) {
  return !s.empty() && (s[0] == '\n' || (s[0] == '\r' && s.size() > 1 && s[1] == '\n'));
}

bool IsLineBreak(char32_t c) { return c == '\n' || c == '\r'; }

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strips blanks in place and leaves line breaks. Keys and section names need this: blanks between
// their tokens are appended to them, and a string literal may itself end in a tab.
void TrimSpaces(std::u32string& s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b]) && !IsLineBreak(s[b])) ++b;
  size_t e = s.size();
  while (e > b && IsSpace(s[e - 1]) && !IsLineBreak(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

// ---- numbers ----

enum class NumFormat { None, Binary, Octal, Decimal, Hex, Exponent };

// None, Decimal and Exponent share the decimal digits of the default case.
bool IsDigitOf(NumFormat f, char32_t c) {
  switch (f) {
    case NumFormat::Binary:
      return c == '0' || c == '1';
    case NumFormat::Octal:
      return c >= '0' && c <= '7';
    case NumFormat::Hex:
      return IsHexDigit(c);
    default:
      return IsDigit(c);
  }
}

// Call it with b, o or x: whatever is not b or o counts as hexadecimal.
NumFormat BaseMark(char32_t c) { return c == 'b' ? NumFormat::Binary : c == 'o' ? NumFormat::Octal : NumFormat::Hex; }

// Whether s starts with something shaped like a number.
bool IsNumberValue(std::u32string_view s) {
  NumFormat format = NumFormat::None;
  bool negative = false;
  // Set by a sign, a point, an exponent or a base mark and cleared by the next digit, so text
  // ending on one of them, such as "1." or "0x", is no number.
  bool need_digit = false;
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i, ++count) {
    char32_t c = s[i];
    if (c == '-') {
      // A minus may only open the number or its exponent. In "1e-3" the e has reset count to 0, so
      // the minus passes; in "1-3" count is 1 and the text is no number.
      if (count != 0 || negative) return false;
      if (format == NumFormat::None) negative = true;
      need_digit = true;
      continue;
    }
    if (c == 'e' || c == 'E') {
      if (format != NumFormat::None) return false;
      format = NumFormat::Exponent;
      count = static_cast<size_t>(-1);  // the loop's ++ makes it 0
      need_digit = true;
      continue;
    }
    // In a hex number b is a digit, so this test must precede the one for base marks: "0xb1" would
    // fail there because its format is already set.
    if (c == 'b' && format == NumFormat::Hex) {
      need_digit = false;
      continue;
    }
    if (c == 'b' || c == 'o' || c == 'x') {
      if (i == 0 || format != NumFormat::None) return false;
      format = BaseMark(c);
      need_digit = true;
      continue;
    }
    if (c == '.') {
      if (format != NumFormat::None) return false;
      format = NumFormat::Decimal;
      need_digit = true;
      continue;
    }
    // White space ends the number; what follows is left to later tokens.
    if (i > 0 && (IsLineBreak(c) || IsSpace(c))) return !need_digit;
    if (!IsDigitOf(format, c)) return false;
    need_digit = false;
  }
  return !need_digit;
}

// The base and the number of code points taken, prefix included: "0x1F" gives 16 and 4.
struct NumberRead {
  int base = 10;
  size_t length = 0;
};

// Reads the number at the start of s (after IsNumberValue passed).
kit::Result<NumberRead> GetNumericalValue(std::u32string_view s, int line) {
  if (s.empty() || !IsDigit(s[0])) {
    return NewParseError(fmt::format("invalid number {} at line {}",
                                     kit::Quote(EncodeUtf8(s.substr(0, s.find_first_of(U"\r\n \t")))), line));
  }
  NumFormat format = NumFormat::None;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    char32_t c = s[i];
    if (IsLineBreak(c) || IsSpace(c)) break;
    if (c == '.' || c == 'e' || c == 'E') {
      if (format != NumFormat::None) {
        return NewParseError(
            fmt::format("invalid number {} at line {}", kit::Quote(EncodeUtf8(s.substr(0, i + 1))), line));
      }
      format = c == '.' ? NumFormat::Decimal : NumFormat::Exponent;
      // Steps over the minus of an exponent, which the digit checks below would refuse. "1e-3" is
      // thus read to length 4.
      if (format == NumFormat::Exponent && i + 1 < s.size() && s[i + 1] == '-') ++i;
      continue;
    }
    if (c == 'b' && format == NumFormat::Hex) continue;
    if (c == 'b' || c == 'o' || c == 'x') {
      // A base mark is valid only as the second character: "0x1F" is base 16, while "12x3", which
      // IsNumberValue accepts, ends in the error below.
      if (i == 1 && format == NumFormat::None) {
        format = BaseMark(c);
        continue;
      }
      return NewParseError(fmt::format("incorrect base format found {} at {} index", EncodeUtf8(s.substr(i, 1)), i));
    }
    if (format == NumFormat::Hex && IsHexDigit(c)) continue;
    if (IsDigit(c)) continue;
    return NewParseError("invalid numerical character");
  }
  NumberRead r;
  r.base = format == NumFormat::Binary ? 2 : format == NumFormat::Octal ? 8 : format == NumFormat::Hex ? 16 : 10;
  r.length = i;
  return r;
}

// ---- lexer ----

kit::Result<Token> LiteralToken(std::u32string_view s, int line) {
  // The forms are tried in a fixed order: quoted text, number, bool, then plain string as the
  // fallback. s must not be empty, as s[0] is read at once.
  Token t;
  t.t = TokenType::Literal;
  t.line = line;
  if (s[0] == '"') {
    for (size_t i = 1; i < s.size(); ++i) {
      // A quote behind a backslash does not close the string. Line breaks are not checked for, so
      // quoted text may span lines. raw keeps both quotes; NewValue strips them.
      if (s[i] == '"' && s[i - 1] != '\\') {
        t.ValueType = ValueType::QuotedString;
        t.raw = s.substr(0, i + 1);
        return t;
      }
    }
    return NewParseError(fmt::format("unclosed quoted string at line {}", line));
  }
  if (IsNumberValue(s)) {
    auto n = GetNumericalValue(s, line);
    if (!n) return n.error();
    t.raw = s.substr(0, n->length);
    t.base = n->base;
    t.ValueType = t.raw.find_first_of(U".eE") != std::u32string::npos ? ValueType::Decimal : ValueType::Integer;
    return t;
  }
  // Only the prefix is compared. For a value "trueish" the token is the bool "true"; ParseAST then
  // joins the rest and makes the value a string.
  for (std::u32string_view word : {std::u32string_view(U"true"), std::u32string_view(U"false")}) {
    if (s.substr(0, word.size()) == word) {
      t.ValueType = ValueType::Bool;
      t.raw = word;
      return t;
    }
  }
  size_t i = 0;
  // Commas, '#' and ';' do not stop the scan, so "a,b" and "a#b" are one token each. Among blanks
  // just the space does.
  while (i < s.size() && !IsNewline(s.substr(i)) && s[i] != '=' && s[i] != ':' && s[i] != ' ' && s[i] != '[' &&
         s[i] != ']') {
    ++i;
  }
  t.ValueType = ValueType::String;
  t.raw = s.substr(0, i);
  return t;
}

}  // namespace

kit::Error NewParseError(std::string msg) { return nubivoerr::New("INIParseError", std::move(msg)); }

// The table is indexed by the enumerator's number, as in the two overloads below, so a change to
// an enum needs the same change in its table.
std::string Name(TokenType t) {
  static constexpr std::array<const char*, 8> kNames = {"none", "literal", "sep",     "comma",
                                                        "op",   "ws",      "newline", "comment"};
  return kNames[static_cast<size_t>(t)];
}

std::string Name(ValueType t) {
  static constexpr std::array<const char*, 6> kNames = {"NONE", "FLOAT", "INT", "STRING", "", "BOOL"};
  return kNames[static_cast<size_t>(t)];
}

std::string Name(ASTKind k) {
  static constexpr std::array<const char*, 12> kNames = {
      "none", "start",   "expr",          "", "stmt", "skip", "expr_stmt", "section_stmt", "nested_section_stmt",
      "",     "comment", "completed_stmt"};
  return kNames[static_cast<size_t>(k)];
}

// Each branch takes at least one code point, so the loop ends. The raw texts joined in order give
// back the decoded input.
kit::Result<std::vector<Token>> Tokenize(std::string_view text) {
  std::u32string runes = DecodeUtf8(text);
  std::u32string_view s = runes;
  std::vector<Token> tokens;
  int line = 1;
  while (!s.empty()) {
    char32_t c = s[0];
    Token t;
    t.line = line;
    size_t n = 0;
    if (IsSpace(c) && !IsLineBreak(c)) {
      while (n < s.size() && IsSpace(s[n]) && !IsLineBreak(s[n])) ++n;
      t.t = TokenType::WS;
    } else if (c == '#' || c == ';') {
      size_t lf = s.find('\n');
      n = lf == std::u32string_view::npos ? s.size() : lf;
      // Leaves the carriage return of a CRLF to the newline token, except when that line feed is
      // the last character of the text.
      if (lf != std::u32string_view::npos && lf > 0 && s[lf - 1] == '\r' && lf + 1 != s.size()) --n;
      t.t = TokenType::Comment;
    } else if (c == ',') {
      n = 1;
      t.t = TokenType::Comma;
    } else if (IsNewline(s)) {
      n = c == '\n' ? 1 : 2;
      t.t = TokenType::NL;
      // t.line is already set, so a newline token carries the number of the line it ends.
      ++line;
    } else if (c == '=' || c == ':') {
      n = 1;
      t.t = TokenType::Op;
    } else if (c == '[' || c == ']') {
      n = 1;
      t.t = TokenType::Sep;
    } else {
      auto lit = LiteralToken(s, line);
      if (!lit) return lit.error();
      t = std::move(*lit);
      n = t.raw.size();
    }
    if (t.t != TokenType::Literal) t.raw = s.substr(0, n);
    tokens.push_back(std::move(t));
    s.remove_prefix(n);
  }
  return tokens;
}

// ---- syntax tree ----

const AST& AST::GetRoot() const {
  // A node has one of two forms. With RootToken its head is its own Root token and Children holds
  // the operands; without it the head is Children[0]. kEmpty is static, so the reference returned
  // for a childless node stays valid.
  static const AST kEmpty;
  if (RootToken) return *this;
  return Children.empty() ? kEmpty : Children[0];
}

std::vector<AST> AST::GetChildren() const {
  if (RootToken) return Children;
  if (Children.size() <= 1) return {};
  return std::vector<AST>(Children.begin() + 1, Children.end());
}

// Without a root token the first child is the head and is kept; only those behind it are replaced.
// If there was none, the first new child becomes the head.
void AST::SetChildren(std::vector<AST> children) {
  if (RootToken) {
    Children = std::move(children);
    return;
  }
  Children.resize(std::min<size_t>(Children.size(), 1));
  for (auto& c : children) Children.push_back(std::move(c));
}

void AST::AppendChild(AST child) { Children.push_back(std::move(child)); }

namespace {

std::string NodeText(const AST& n) {
  std::string s = fmt::format("{{Kind: {}, Root: {{Type: {}, Raw: {}}}, RootToken: {}, Children: [", Name(n.Kind),
                              Name(n.Root.t), kit::Quote(EncodeUtf8(n.Root.raw)), n.RootToken);
  for (size_t i = 0; i < n.Children.size(); ++i) s += (i ? ", " : "") + NodeText(n.Children[i]);
  return s + "]}";
}

AST ExprNode(const Token& t) { return AST{ASTKind::Expr, t, true, {}}; }

constexpr int kNone = 0;
// Rows by ASTKind (start .. completed_stmt), columns by TokenType.
constexpr int kTable[12][8] = {
    /* none */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* start */ {11, 1, 4, 0, 0, 8, 8, 9},
    /* expr */ {10, 3, 4, 0, 2, 3, 7, 9},
    /* assignment */ {0, 3, 0, 0, 0, 8, 7, 0},
    /* stmt */ {10, 5, 6, 0, 0, 8, 8, 9},
    /* skip */ {11, 1, 4, 0, 0, 8, 8, 9},
    /* expr_stmt */ {11, 3, 4, 7, 3, 3, 10, 9},
    /* section_stmt */ {0, 5, 6, 0, 5, 5, 8, 0},
    /* nested */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* 9 */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* comment */ {10, 1, 4, 0, 0, 8, 8, 9},
    /* completed_stmt */ {10, 1, 4, 0, 0, 8, 8, 9},
};

}  // namespace

// Each round pops the open node, looks up its kind and the next token in kTable and does that
// step; 0 is a syntax error. For "a = 1" and a newline, the key opens an Expr, '=' wraps it in an
// EqualExpr, the 1 completes an ExprStatement and the newline moves that to `out`.
kit::Result<std::vector<AST>> ParseAST(std::string_view text) {
  auto toks = Tokenize(text);
  if (!toks) return toks.error();
  const std::vector<Token>& tokens = *toks;
  const AST start{ASTKind::Start, Token{}, false, {AST{}}};
  const Token empty;

  std::vector<AST> stack = {start};
  std::vector<AST> out;
  bool skip = false;
  Token prev;
  size_t next = 0;
  while (!stack.empty()) {
    AST k = std::move(stack.back());
    stack.pop_back();
    // Past the last token the empty one selects column none. Steps 10 and 11 there emit the open
    // node and lead to the end; an assignment still without a value meets 0 and fails.
    const Token& tok = next < tokens.size() ? tokens[next] : empty;
    int step = kTable[static_cast<int>(k.Kind)][static_cast<int>(tok.t)];
    // Skipping ends at the first token behind a newline that is not white space, so indented lines
    // below skipped text are skipped with it.
    if (skip && prev.t == TokenType::NL && tok.t != TokenType::WS) {
      skip = false;
      prev = empty;
    } else {
      prev = tok;
    }
    if (skip) {
      // The text ended while skipping: the popped node is dropped without an error.
      if (next >= tokens.size()) break;
      step = 8;
    }
    bool end = false;
    switch (step) {
      case 1:
        if (k.Kind != ASTKind::Start) out.push_back(std::move(k));
        stack.push_back(ExprNode(tok));
        break;
      case 2:
        // A key may hold several words, so blanks were appended to it as they came; the trailing
        // ones come off here.
        TrimSpaces(k.Root.raw);
        stack.push_back(AST{ASTKind::EqualExpr, tok, true, {std::move(k)}});
        break;
      case 3:
        if (k.Kind == ASTKind::Expr) {
          k.Root.raw += tok.raw;
          stack.push_back(std::move(k));
        } else if (k.Kind == ASTKind::EqualExpr) {
          k.AppendChild(ExprNode(tok));
          stack.push_back(AST{ASTKind::ExprStatement, Token{}, false, {std::move(k)}});
        } else {  // expr_stmt: extend its value
          // The statement's first child is the EqualExpr, whose second child is the value. Further
          // text makes that a string: "10 apples" starts as the integer 10 and ends as one string.
          // Behind a quoted value the text is dropped.
          AST& value = k.Children[0].Children[1];
          if (value.Root.ValueType != ValueType::QuotedString) {
            value.Root.ValueType = ValueType::String;
            value.Root.raw += tok.raw;
          }
          stack.push_back(std::move(k));
        }
        break;
      case 4:
        if (tok.raw != U"[") return NewParseError("expected '['");
        stack.push_back(AST{ASTKind::Stmt, Token{}, false, {AST{}}});
        break;
      case 5:
        if (k.Kind == ASTKind::Stmt) {
          stack.push_back(AST{ASTKind::SectionStatement, tok, true, {}});
        } else {
          // The parts of a heading are joined, blanks included: "[profile dev]" gives the name
          // "profile dev".
          k.Root.raw += tok.raw;
          stack.push_back(std::move(k));
        }
        break;
      case 6:
        // "[]" also gets here, but with a Stmt inside instead of a section name, and
        // VisitStatement refuses it later.
        if (tok.raw != U"]") return NewParseError("expected ']'");
        TrimSpaces(k.Root.raw);
        stack.push_back(AST{ASTKind::CompletedSection, Token{}, false, {std::move(k)}});
        break;
      case 7:
        // Reached when a newline follows a key or an operator that has no value yet, or when a
        // comma token follows a value. Walk passes over Skip nodes, so what was read of the
        // statement has no effect.
        stack.push_back(AST{ASTKind::Skip, Token{}, false, {std::move(k)}});
        skip = true;
        prev = empty;
        break;
      case 8:
        stack.push_back(std::move(k));
        break;
      case 9:
        // The start node goes back under the comment to be used again. Other nodes are finished by
        // the comment: "a = b # x" emits the assignment first.
        if (k.Kind == ASTKind::Start) stack.push_back(std::move(k));
        else out.push_back(std::move(k));
        stack.push_back(AST{ASTKind::Comment, Token{}, false, {ExprNode(tok)}});
        break;
      case 10:
        if (k.Kind != ASTKind::Start) out.push_back(std::move(k));
        // A start node may still lie below, left there by a comment. Without one the empty stack
        // would end the loop with tokens unread.
        if (stack.empty()) stack.push_back(start);
        break;
      case 11:
        if (k.Kind != ASTKind::Start) out.push_back(std::move(k));
        end = true;
        break;
      default:
        return NewParseError(fmt::format("invalid state with ASTKind {} and TokenType {}", NodeText(k), Name(tok.t)));
    }
    if (next < tokens.size()) ++next;
    if (end) break;
  }
  if (stack.size() > 1) return NewParseError("incomplete ini expression");
  return out;
}

// The order of stmts matters, since the visitor files an assignment under the last heading it saw.
// Comment and Skip nodes match no case and are passed over.
kit::Error Walk(const std::vector<AST>& stmts, Visitor& v) {
  for (const AST& n : stmts) {
    kit::Error err;
    switch (n.Kind) {
      case ASTKind::Expr:
      case ASTKind::ExprStatement:
        err = v.VisitExpr(n);
        break;
      case ASTKind::Stmt:
      case ASTKind::NestedSectionStatement:
      case ASTKind::CommentStatement2:
      case ASTKind::CompletedSection:
        err = v.VisitStatement(n);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return {};
}

// ---- values ----

kit::Result<Value> NewValue(ini::ValueType t, int base, const std::u32string& raw) {
  Value v;
  v.Type = t;
  v.raw_ = raw;
  std::string text = EncodeUtf8(raw);
  // A number out of range is no error but falls back to its text: 9223372036854775808, one above
  // the largest integer, becomes a string.
  auto as_string = [&] {
    v.Type = ValueType::String;
    v.str_ = raw;
  };
  switch (t) {
    case ValueType::Decimal: {
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      if (errno == ERANGE) {
        as_string();
      } else if (end != text.c_str() + text.size()) {
        return kit::Error::New(fmt::format("parse float {}: invalid syntax", kit::Quote(text)));
      } else {
        v.decimal_ = d;
      }
      break;
    }
    case ValueType::Integer: {
      // A base other than 10 implies a two-character prefix, which is cut off: "0o17" is read as
      // "17" in base 8, giving 15. Passing base 10 explicitly keeps "010" at ten.
      std::string digits = base != 10 ? text.substr(2) : text;
      errno = 0;
      char* end = nullptr;
      long long n = std::strtoll(digits.c_str(), &end, base);
      if (errno == ERANGE) {
        as_string();
      } else if (digits.empty() || end != digits.c_str() + digits.size()) {
        return kit::Error::New(fmt::format("parse int {}: invalid syntax", kit::Quote(text)));
      } else {
        v.integer_ = n;
      }
      break;
    }
    case ValueType::String:
      v.str_ = raw;
      break;
    case ValueType::QuotedString:
      // Only the quotes go here; escapes stay until StringValue resolves them.
      v.str_ = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::u32string();
      break;
    case ValueType::Bool:
      v.boolean_ = raw == U"true";
      break;
    case ValueType::None:
      break;
  }
  return v;
}

// Quoted text gets its escapes resolved. Other types return their source text without outer spaces
// and line feeds, so the integer "0x10" reads as "0x10", not as 16.
std::string Value::StringValue() const {
  if (Type == ValueType::QuotedString) {
    std::u32string s = str_;
    for (size_t i = 1; i < s.size();) {
      char32_t c = s[i];
      if (s[i - 1] == '\\' && (c == '"' || c == '\'' || c == '\\' || c == 'n' || c == 't')) {
        // The result overwrites the backslash and the character behind it is erased. i stays put,
        // because the next character has moved into its place.
        s[i - 1] = c == 'n' ? U'\n' : c == 't' ? U'\t' : c;
        s.erase(i, 1);
      } else {
        ++i;
      }
    }
    return EncodeUtf8(s);
  }
  size_t b = 0, e = raw_.size();
  while (b < e && (raw_[b] == ' ' || raw_[b] == '\n')) ++b;
  while (e > b && (raw_[e - 1] == ' ' || raw_[e - 1] == '\n')) --e;
  return EncodeUtf8(std::u32string_view(raw_).substr(b, e - b));
}

// A display form: decimals print with six places, 1.5 as "decimal: 1.500000", and quoted strings
// keep their quotes and escapes.
std::string Value::String() const {
  switch (Type) {
    case ValueType::Decimal:
      return fmt::format("decimal: {:f}", decimal_);
    case ValueType::Integer:
      return fmt::format("integer: {}", integer_);
    case ValueType::String:
      return fmt::format("string: {}", EncodeUtf8(raw_));
    case ValueType::QuotedString:
      return fmt::format("quoted string: {}", EncodeUtf8(raw_));
    case ValueType::Bool:
      return fmt::format("bool: {}", boolean_);
    default:
      return "union not set";
  }
}

// ---- sections ----

std::optional<ini::ValueType> Section::ValueType(const std::string& key) const {
  // This tells a missing key from a present one. The getters below cannot, as they answer a
  // missing key with false, 0 or an empty string.
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second.Type;
}
bool Section::Bool(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->second.BoolValue();
}
int64_t Section::Int(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second.IntValue();
}
double Section::Float64(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second.FloatValue();
}
std::string Section::String(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second.StringValue();
}

std::optional<Section> Sections::GetSection(const std::string& name) const {
  auto it = container_.find(name);
  if (it == container_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Sections::List() const {
  std::vector<std::string> names;
  for (const auto& [name, s] : container_) names.push_back(name);
  return names;
}

kit::Error DefaultVisitor::VisitStatement(const AST& node) {
  if (node.Kind != ASTKind::CompletedSection) return NewParseError("unsupported statement: " + Name(node.Kind));
  const AST& child = node.GetRoot();
  if (child.Kind != ASTKind::SectionStatement) return NewParseError("unsupported child statement: ini.AST");
  std::string name = EncodeUtf8(child.Root.raw);
  Section s;
  s.Name = name;
  // A repeated heading replaces the earlier section: after "[a]", "x=1", "[a]", "y=2" only y is
  // left in a.
  sections_.container_[name] = std::move(s);
  scope_ = name;
  return {};
}

kit::Error DefaultVisitor::VisitExpr(const AST& node) {
  // Creates the section if it is not there yet, which covers assignments ahead of the first
  // heading.
  Section& sec = sections_.container_[scope_];
  sec.Name = scope_;
  // A key cut off by a comment or the end of the text arrives as a bare Expr and is refused here.
  if (node.Kind != ASTKind::ExprStatement || node.GetRoot().Kind != ASTKind::EqualExpr) {
    return NewParseError("unsupported expression " + NodeText(node));
  }
  const AST& assign = node.GetRoot();
  if (assign.Children.size() < 2 || assign.Children[1].Root.t != TokenType::Literal) {
    return NewParseError("unexpected token type");
  }
  const Token& vt = assign.Children[1].Root;
  auto v = NewValue(vt.ValueType, vt.base, vt.raw);
  if (!v) return v.error();
  // A later assignment to the same key replaces the earlier value.
  sec.values_[EncodeUtf8(assign.Children[0].Root.raw)] = std::move(*v);
  return {};
}

// ---- entry points ----

kit::Result<Sections> ParseString(std::string_view text) {
  auto stmts = ParseAST(text);
  if (!stmts) return stmts.error();
  DefaultVisitor v;
  // On an error the sections filled so far are dropped with v.
  if (kit::Error err = Walk(*stmts, v)) return err;
  return v.Sections();
}

kit::Result<Sections> Parse(std::istream& in) {
  std::stringstream text;
  text << in.rdbuf();
  // An empty stream sets the fail state of `text`, not of `in`, so it passes this check and parses
  // as empty text.
  if (in.bad()) {
    return nubivoerr::New("FailedRead", "unable to read file", kit::Error::New("read error"));
  }
  return ParseString(text.str());
}

kit::Result<Sections> OpenFile(const std::string& path, osenv::Env& env) {
  auto file = env.NewReadableFile(path);
  // Open and read failures share one code and differ in the message; the underlying error is
  // passed along.
  if (!file) return nubivoerr::New("FailedRead", "unable to open file", file.error());
  kit::Result<std::string> text = osenv::ReadAll(**file);
  if (!text) return nubivoerr::New("FailedRead", "unable to read file", text.error());
  return ParseString(*text);
}

}  // namespace ini
