// Reader of the SDK's shared INI files (credentials and config): a lexer
// cuts the text into tokens, a table-driven parser builds one small syntax
// tree per statement, and a visitor turns the statements into named
// sections of typed values.
//
//   [profile dev]
//   region = cn-test-1        ; STRING
//   retries = 3               ; INT (also 0x1F, 0b101, 0o17, 5x10)
//   ratio = 1.5               ; FLOAT
//   enabled = true            ; BOOL
//   secret = "a \"b\""        ; quoted, escapes resolved by StringValue
//
// A key-value line is dropped (no error) when it has no value or a word
// without an operator; such a skip swallows the next line too unless that
// line is empty. A quoted value without its closing quote, and a value that
// starts like a number but is not one ("-5", ".5"), fail the parse with the
// line they are on: the file must not silently read as empty.
//
// Each call works on its own data; the results belong to the caller.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace ini {

enum class TokenType : int { None = 0, Literal, Sep, Comma, Op, WS, NL, Comment };
enum class ValueType : int { None = 0, Decimal, Integer, String, QuotedString, Bool };
enum class ASTKind : int {
  None = 0,
  Start,
  Expr,
  EqualExpr,
  Stmt,
  Skip,
  ExprStatement,
  SectionStatement,
  NestedSectionStatement,
  CommentStatement2,
  Comment,
  CompletedSection
};

std::string Name(TokenType t);
std::string Name(ValueType t);
std::string Name(ASTKind k);

struct Token {
  TokenType t = TokenType::None;
  ini::ValueType ValueType = ValueType::None;
  int base = 0;
  std::u32string raw;
  int line = 0;  // 1-based line the token starts on
};

struct AST {
  ASTKind Kind = ASTKind::None;
  Token Root;
  bool RootToken = false;
  std::vector<AST> Children;

  // The node itself, or its first child when it does not stand for its
  // root token.
  const AST& GetRoot() const;
  std::vector<AST> GetChildren() const;
  void SetChildren(std::vector<AST> children);
  void AppendChild(AST child);
};

class Value {
 public:
  ini::ValueType Type = ValueType::None;

  int64_t IntValue() const { return integer_; }
  double FloatValue() const { return decimal_; }
  bool BoolValue() const { return boolean_; }
  // Quoted: the text between the quotes with escapes resolved. Otherwise
  // the text as written, blanks and line feeds trimmed from both ends.
  std::string StringValue() const;
  // Debugging form ("integer: 5", "quoted string: \"a\"", ...).
  std::string String() const;

 private:
  friend kit::Result<Value> NewValue(ini::ValueType t, int base, const std::u32string& raw);
  std::u32string raw_;
  int64_t integer_ = 0;
  double decimal_ = 0;
  bool boolean_ = false;
  std::u32string str_;
};

// The value of a literal token; a number beyond 64 bits becomes a STRING.
kit::Result<Value> NewValue(ini::ValueType t, int base, const std::u32string& raw);

class Section {
 public:
  std::string Name;

  bool Has(const std::string& key) const { return values_.count(key) > 0; }
  // The type of the key's value, when the key exists.
  std::optional<ini::ValueType> ValueType(const std::string& key) const;
  bool Bool(const std::string& key) const;
  int64_t Int(const std::string& key) const;
  double Float64(const std::string& key) const;
  std::string String(const std::string& key) const;
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  friend class DefaultVisitor;
  std::map<std::string, Value> values_;
};

class Sections {
 public:
  std::optional<Section> GetSection(const std::string& name) const;
  // Section names in ascending byte order.
  std::vector<std::string> List() const;

 private:
  friend class DefaultVisitor;
  std::map<std::string, Section> container_;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual kit::Error VisitExpr(const AST& node) = 0;
  virtual kit::Error VisitStatement(const AST& node) = 0;
};

class DefaultVisitor final : public Visitor {
 public:
  kit::Error VisitExpr(const AST& node) override;
  kit::Error VisitStatement(const AST& node) override;
  const ini::Sections& Sections() const { return sections_; }

 private:
  std::string scope_;
  ini::Sections sections_;
};

// The tokens of `text` (UTF-8; invalid bytes read as U+FFFD).
kit::Result<std::vector<Token>> Tokenize(std::string_view text);
// The statements of `text`.
kit::Result<std::vector<AST>> ParseAST(std::string_view text);
// Visits the statements in order; the first error ends the walk.
kit::Error Walk(const std::vector<AST>& stmts, Visitor& v);
// Parses the whole content of `in`.
kit::Result<Sections> Parse(std::istream& in);
kit::Result<Sections> ParseString(std::string_view text);
// Opens and parses a file of `env`. A file that cannot be opened or read
// gives code "FailedRead"; parse failures code "INIParseError".
kit::Result<Sections> OpenFile(const std::string& path, osenv::Env& env);

// A parse failure: code "INIParseError" with `msg`.
kit::Error NewParseError(std::string msg);

}  // namespace ini
