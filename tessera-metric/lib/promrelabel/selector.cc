/*
 * Reads expression text by recursive descent into a tree of Expr nodes and prints such trees back
 * in canonical form. Parse runs a Parser once over the text: ParseBinary climbs the operators by
 * precedence, takes its operands from ParseUnary and ParsePrimary, and is entered again for
 * parentheses and call arguments. The parser's methods share a cursor and a nesting count, and an
 * error names the cursor's position. Nodes own copies of their text, so the tree may outlive the
 * string it was read from.
 */
#include "lib/promrelabel/selector.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "kit/errors.h"
#include "kit/quote.h"
#include "kit/tasks.h"

namespace promrelabel::selector {

namespace {

// The cast matters: passing a negative char to the <cctype> functions is undefined, and bytes of
// UTF-8 text are negative where char is signed.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
// A dot may continue a name but not start one, so foo.bar is one name while .5 is left for the
// number branch of ParsePrimary.
bool IsIdentChar(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }

// Binary operators, loosest first; `^` binds to the right.
int Precedence(std::string_view op) {
  if (op == "or") return 1;
  if (op == "and" || op == "unless") return 2;
  if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") return 3;
  if (op == "+" || op == "-") return 4;
  if (op == "*" || op == "/" || op == "%") return 5;
  if (op == "^") return 6;
  // Lower than any min_prec the parser passes, which start at 1, so a non-operator ends the loop
  // in ParseBinary.
  return 0;
}

// The deepest nesting of parentheses, call arguments, signs and the right
// operands of `^` that the parser follows; deeper text is refused rather
// than read by recursion without bound. So is text that would take the
// last kStackReserve bytes of the caller's stack (a pooled task's is
// small).
constexpr int kMaxDepth = 1000;
constexpr size_t kStackReserve = 32 * 1024;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // A complete expression may still be followed by leftovers: in "x y" the parse stops after x,
  // and the check here reports "y". Trailing space and comments are accepted.
  kit::Result<std::unique_ptr<Expr>> ParseAll() {
    auto e = ParseBinary(1);
    if (!e) return e;
    SkipSpace();
    if (pos_ < s_.size()) return Fail("unexpected {}", Rest());
    return e;
  }

 private:
  // A # starts a comment that runs to the end of the line. Quoted text may hold a # because
  // ParseString scans its body without calling this.
  void SkipSpace() {
    while (pos_ < s_.size()) {
      if (std::isspace(static_cast<unsigned char>(s_[pos_]))) {
        ++pos_;
      } else if (s_[pos_] == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  std::string Rest() const { return kit::Quote(s_.substr(pos_, 20)); }

  template <typename... Args>
  kit::Error Fail(fmt::format_string<Args...> f, Args&&... args) const {
    // The position is a byte offset from 0, taken when the error is built. A caller that has
    // already moved the cursor, as ParseString has when Unquote fails, reports the place it moved
    // to.
    return kit::Errorf("{} at position {} in {}", fmt::format(f, std::forward<Args>(args)...), pos_, kit::Quote(s_));
  }

  // Matches plain characters with no check for a word's end, so words such as `or` are compared
  // through PeekIdent instead. Space is skipped even when the token is not there.
  bool Eat(std::string_view tok) {
    SkipSpace();
    if (!s_.substr(pos_).starts_with(tok)) return false;
    pos_ += tok.size();
    return true;
  }

  // Moves past space but not past the name; the caller adds the size once it accepts the name.
  // Empty if no name starts here.
  std::string_view PeekIdent() {
    SkipSpace();
    size_t end = pos_;
    if (end < s_.size() && IsIdentStart(s_[end])) {
      while (end < s_.size() && IsIdentChar(s_[end])) ++end;
    }
    return s_.substr(pos_, end - pos_);
  }

  // The binary operator at the cursor, if any.
  std::string_view PeekOp() {
    SkipSpace();
    const std::string_view rest = s_.substr(pos_);
    // The two-character operators come first, as "<=" would otherwise be taken for "<" and leave
    // "=" behind.
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">", "+", "-", "*", "/", "%", "^"}) {
      if (rest.starts_with(op)) return op;
    }
    // Reads the whole word, so a name like "order" is not mistaken for `or`.
    const std::string_view id = PeekIdent();
    if (id == "or" || id == "and" || id == "unless") return id;
    return {};
  }

  // One level of nesting for as long as it lives.
  class Nested {
   public:
    explicit Nested(int& depth) : depth_(depth) { ++depth_; }
    ~Nested() { --depth_; }
    // A copy would lower the count when destroyed without ever having raised it.
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    // The whole expression is the first level; kMaxDepth more may nest in it.
    bool too_deep() const { return depth_ > kMaxDepth + 1 || kit::StackLeft() < kStackReserve; }

   private:
    int& depth_;
  };

  kit::Error TooDeep() const { return Fail("expression nests too deeply"); }

  // Reads an operand, then every following operator of at least min_prec. In 1 + 2 * 3 the right
  // side of + is read with minimum 5 and takes 2 * 3 whole. In a - b - c that minimum refuses the
  // second minus, so the loop builds (a - b) - c. For ^ the minimum stays 6, which gives a ^ (b ^
  // c).
  kit::Result<std::unique_ptr<Expr>> ParseBinary(int min_prec) {
    Nested nested(depth_);
    if (nested.too_deep()) return TooDeep();
    auto left = ParseUnary();
    if (!left) return left;
    for (;;) {
      const std::string_view op = PeekOp();
      const int prec = Precedence(op);
      // The operator is left unread, so an enclosing call with a lower minimum can take it.
      if (op.empty() || prec < min_prec) return left;
      pos_ += op.size();
      auto right = ParseBinary(op == "^" ? prec : prec + 1);
      if (!right) return right;
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kBinary;
      e->text = std::string(op);
      // The old left side must move into the new node before left is replaced by that node below.
      e->args.push_back(std::move(*left));
      e->args.push_back(std::move(*right));
      left = std::move(e);
    }
  }

  kit::Result<std::unique_ptr<Expr>> ParseUnary() {
    SkipSpace();
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) {
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kUnary;
      e->text = std::string(1, s_[pos_++]);
      // Each sign in a row is one more recursion that does not pass through ParseBinary, so it has
      // to be counted here.
      Nested nested(depth_);
      if (nested.too_deep()) return TooDeep();
      auto sub = ParseUnary();
      if (!sub) return sub;
      e->args.push_back(std::move(*sub));
      return e;
    }
    return ParsePrimary();
  }

  kit::Result<std::string> ParseString() {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("missing quoted text");
    const char q = s_[pos_];
    if (q != '"' && q != '\'' && q != '`') return Fail("expecting quoted text, got {}", Rest());
    // An escape advances by two bytes so that an escaped quote does not end the text; backquoted
    // text has no escapes. A backslash as the last byte carries end beyond the size, which the
    // next check reports as unterminated.
    size_t end = pos_ + 1;
    while (end < s_.size() && s_[end] != q) end += (s_[end] == '\\' && q != '`') ? 2 : 1;
    if (end >= s_.size()) return Fail("unterminated quoted text");
    const std::string_view body = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (q == '`') return std::string(body);
    // The body is rewritten in double quotes so that one Unquote call serves both quote styles:
    // 'it\'s "x"' becomes "it's \"x\"". Other escapes are copied as pairs, so their backslash is
    // not taken for the start of another one.
    std::string dq = "\"";
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '\'') {
        dq.push_back('\'');
        ++i;
      } else if (body[i] == '\\' && i + 1 < body.size()) {
        dq.append(body.substr(i, 2));
        ++i;
      } else if (body[i] == '"') {
        dq += "\\\"";
      } else {
        dq.push_back(body[i]);
      }
    }
    dq.push_back('"');
    auto v = kit::Unquote(dq);
    if (!v) return Fail("cannot read quoted text: {}", v.error().Message());
    return v;
  }

  kit::Result<std::unique_ptr<Expr>> ParsePrimary() {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of text");
    const char c = s_[pos_];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      size_t end = pos_;
      // Takes letters too, so 5m and 0x1f are each one token, and a sign only right after e or E:
      // 1e-3 is one number but 1-3 stops at 1. The first character is a digit or a dot, so s_[end
      // - 1] is read only from the second one on.
      while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '.' ||
                                 ((s_[end] == '+' || s_[end] == '-') && (s_[end - 1] == 'e' || s_[end - 1] == 'E')))) {
        ++end;
      }
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kNumber;
      e->text = std::string(s_.substr(pos_, end - pos_));
      pos_ = end;
      return e;
    }
    if (c == '"' || c == '\'' || c == '`') {
      auto v = ParseString();
      if (!v) return v.error();
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kString;
      e->text = std::move(*v);
      return e;
    }
    if (c == '(') {
      ++pos_;
      auto sub = ParseBinary(1);
      if (!sub) return sub;
      if (!Eat(")")) return Fail("missing )");
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kParen;
      e->args.push_back(std::move(*sub));
      return e;
    }
    auto e = std::make_unique<Expr>();
    const std::string_view name = PeekIdent();
    if (name.empty() && c != '{') return Fail("unexpected {}", Rest());
    pos_ += name.size();
    if (!name.empty() && Eat("(")) {
      e->kind = Expr::Kind::kCall;
      e->text = std::string(name);
      if (Eat(")")) return e;
      for (;;) {
        auto arg = ParseBinary(1);
        if (!arg) return arg;
        e->args.push_back(std::move(*arg));
        if (Eat(")")) return e;
        if (!Eat(",")) return Fail("expecting , or ) in the arguments of {}", name);
      }
    }
    e->kind = Expr::Kind::kSelector;
    if (Eat("{")) {
      if (auto err = ParseFilters(e.get()); err) return err;
    } else {
      // A bare name still needs one group, as the name filter is put into each group below.
      e->groups.emplace_back();
    }
    if (!name.empty()) {
      // up{a="1" or b="2"} becomes two groups that both start with __name__="up". Expr::String
      // relies on the name being first.
      for (auto& g : e->groups) g.insert(g.begin(), Filter{"__name__", std::string(name)});
    }
    return e;
  }

  // The filters after "{", through the closing "}".
  kit::Error ParseFilters(Expr* e) {
    e->groups.emplace_back();
    for (;;) {
      if (Eat("}")) return {};
      const std::string_view label = PeekIdent();
      if (label.empty()) return Fail("expecting a label name, got {}", Rest());
      pos_ += label.size();
      Filter f;
      f.label = std::string(label);
      // The longer operators are tried before "=", or a=~"x" would stop at "=" and then find "~"
      // where a quote should be.
      if (Eat("=~")) {
        f.is_regexp = true;
      } else if (Eat("!~")) {
        f.is_regexp = f.is_negative = true;
      } else if (Eat("!=")) {
        f.is_negative = true;
      } else if (!Eat("=")) {
        return Fail("expecting =, !=, =~ or !~ after {}", label);
      }
      auto v = ParseString();
      if (!v) return v.error();
      f.value = std::move(*v);
      e->groups.back().push_back(std::move(f));
      if (Eat(",")) continue;
      // Tested only after a filter, so in {or="x"} the word is still read as a label name.
      if (PeekIdent() == "or") {
        pos_ += 2;
        e->groups.emplace_back();
        continue;
      }
      if (Eat("}")) return {};
      return Fail("expecting , or }} after a filter, got {}", Rest());
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

std::string JoinFilters(const std::vector<Filter>& fs, size_t from) {
  std::string out;
  for (size_t i = from; i < fs.size(); ++i) {
    if (i > from) out.push_back(',');
    out += fs[i].String();
  }
  return out;
}

}  // namespace

std::string Filter::String() const {
  const char* op = is_regexp ? (is_negative ? "!~" : "=~") : (is_negative ? "!=" : "=");
  return label + op + kit::Quote(value);
}

std::string Expr::String() const {
  switch (kind) {
    case Kind::kSelector: {
      // The metric name goes in front when every group starts with the same one.
      const Filter* name = nullptr;
      bool shared_name = !groups.empty();
      for (const auto& g : groups) {
        const bool is_name = !g.empty() && g[0].label == "__name__" && !g[0].is_negative && !g[0].is_regexp;
        // Comparing with the previous group is enough, since all earlier groups were already found
        // equal to it.
        if (!is_name || (name != nullptr && name->value != g[0].value)) {
          shared_name = false;
          break;
        }
        name = &g[0];
      }
      std::string out = shared_name ? name->value : "";
      const size_t from = shared_name ? 1 : 0;
      std::string inner;
      for (size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) inner += " or ";
        inner += JoinFilters(groups[i], from);
      }
      // Only a lone group with nothing besides its name loses the braces: up prints as up, but a
      // selector with no filters prints as {}.
      if (!shared_name || groups.size() > 1 || inner.size() > 0) out += "{" + inner + "}";
      return out;
    }
    case Kind::kNumber:
      return text;
    case Kind::kString:
      return kit::Quote(text);
    case Kind::kCall: {
      std::string out = text + "(";
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += args[i]->String();
      }
      return out + ")";
    }
    case Kind::kParen:
      return "(" + args[0]->String() + ")";
    case Kind::kUnary:
      return text + args[0]->String();
    case Kind::kBinary:
      // No parentheses are added here; grouping survives because the source's parentheses are
      // nodes of their own.
      return args[0]->String() + " " + text + " " + args[1]->String();
  }
  return {};
}

kit::Result<std::unique_ptr<Expr>> Parse(std::string_view s) { return Parser(s).ParseAll(); }

}  // namespace promrelabel::selector
