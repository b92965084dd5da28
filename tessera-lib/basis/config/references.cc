// Resolution of references in string values.
//
// A string is parsed into pieces of literal text and references; a reference
// has a name (itself pieces, so names and defaults may nest references), an
// operator and an argument. Parsing happens on every read: configuration is
// read a handful of times at start-up, and keeping the raw text means a
// changed key is always seen by the references to it.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "basis/config/config.h"
#include "basis/config/internal.h"
#include "platform/osenv/env.h"

namespace config {
namespace {

// Nesting of references inside one string, and of reference chains across
// keys; bounds the recursion on hostile or broken input.
constexpr int kMaxNesting = 64;
constexpr int kMaxChain = 256;

struct Piece;
using Expr = std::vector<Piece>;

struct Piece {
  enum class Kind { kText, kRef };
  enum class Op { kNone, kDefault, kAlt, kError };
  Kind kind = Kind::kText;
  std::string text;  // kText
  Expr name;         // kRef
  Op op = Op::kNone;
  Expr arg;
};

enum class Mode { kTop, kName, kArg };

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  kit::Result<Expr> Parse() {
    Expr out;
    if (auto err = ParseExpr(Mode::kTop, 0, out)) return err;
    return out;
  }

 private:
  static void AddText(Expr& out, char c) {
    if (out.empty() || out.back().kind != Piece::Kind::kText) out.emplace_back();
    out.back().text += c;
  }

  kit::Error ParseExpr(Mode mode, int depth, Expr& out) {
    if (depth > kMaxNesting) {
      return kit::Errorf("references nested too deeply in '{}'", s_);
    }
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '$' && pos_ + 1 < s_.size()) {
        char n = s_[pos_ + 1];
        if (n == '$' || n == '}') {
          AddText(out, n);
          pos_ += 2;
          continue;
        }
        if (n == '{') {
          pos_ += 2;
          Piece ref;
          ref.kind = Piece::Kind::kRef;
          if (auto err = ParseExpr(Mode::kName, depth + 1, ref.name)) return err;
          if (ref.name.empty()) return kit::Errorf("empty reference name in '{}'", s_);
          if (pos_ < s_.size() && s_[pos_] == ':') {
            ++pos_;
            ref.op = Piece::Op::kDefault;
            if (pos_ < s_.size() && s_[pos_] == '+') {
              ref.op = Piece::Op::kAlt;
              ++pos_;
            } else if (pos_ < s_.size() && s_[pos_] == '?') {
              ref.op = Piece::Op::kError;
              ++pos_;
            }
            if (auto err = ParseExpr(Mode::kArg, depth + 1, ref.arg)) return err;
          }
          if (pos_ >= s_.size() || s_[pos_] != '}') {
            return kit::Errorf("missing '}}' closing a reference in '{}'", s_);
          }
          ++pos_;
          out.push_back(std::move(ref));
          continue;
        }
      }
      if (mode != Mode::kTop && c == '}') return {};
      if (mode == Mode::kName && c == ':') return {};
      AddText(out, c);
      ++pos_;
    }
    if (mode != Mode::kTop) return kit::Errorf("missing '}}' closing a reference in '{}'", s_);
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool IsAllText(const Expr& e) {
  for (const Piece& p : e) {
    if (p.kind != Piece::Kind::kText) return false;
  }
  return true;
}

std::string ConcatText(const Expr& e) {
  std::string out;
  for (const Piece& p : e) out += p.text;
  return out;
}

// Text that stands in for a whole value (an environment variable, a default)
// is typed like a plain YAML scalar; an empty text stays an empty string.
Value TypedText(std::string text) {
  if (text.empty()) return Value::String(std::move(text));
  return ParsePlainScalar(text);
}

class Resolver {
 public:
  explicit Resolver(const ResolveOptions& opts) : opts_(opts) {}

  // Evaluates a parsed string held by `holder`.
  kit::Result<Value> Eval(const Expr& e, const C& holder) {
    if (e.size() == 1 && e[0].kind == Piece::Kind::kRef) return EvalRef(e[0], holder);
    std::string out;
    for (const Piece& p : e) {
      if (p.kind == Piece::Kind::kText) {
        out += p.text;
        continue;
      }
      auto v = EvalRef(p, holder);
      if (!v) return v.error();
      if (v->is_tree()) {
        return kit::Errorf("can not splice an {} into text in '{}'", v->TypeName(),
                           holder.Path().empty() ? std::string("<root>") : holder.Path());
      }
      out += v->ScalarText();
    }
    return Value::String(std::move(out));
  }

  kit::Result<Value> EvalValue(const Value& v, const C& holder) {
    if (v.kind() != Value::Kind::kString || v.string_value().find('$') == std::string::npos) {
      return v;
    }
    auto expr = Parser(v.string_value()).Parse();
    if (!expr) return expr.error();
    return Eval(*expr, holder);
  }

 private:
  kit::Result<std::string> EvalText(const Expr& e, const C& holder) {
    if (IsAllText(e)) return ConcatText(e);
    auto v = Eval(e, holder);
    if (!v) return v.error();
    if (v->is_tree()) return kit::Errorf("a {} can not be used as text", v->TypeName());
    return v->ScalarText();
  }

  // An argument of :default or :+alt: pure text is typed, a lone reference
  // keeps the type of what it refers to.
  kit::Result<Value> EvalArg(const Expr& e, const C& holder) {
    if (IsAllText(e)) return TypedText(ConcatText(e));
    return Eval(e, holder);
  }

  kit::Result<Value> EvalRef(const Piece& ref, const C& holder) {
    auto name = EvalText(ref.name, holder);
    if (!name) return name.error();

    kit::Result<std::optional<Value>> value = Find(*name, holder);
    if (!value) return value.error();
    const bool found = value->has_value();

    switch (ref.op) {
      case Piece::Op::kNone:
        if (found) return **value;
        return kit::Errorf("can not resolve reference: {}", *name);
      case Piece::Op::kDefault:
        if (found) return **value;
        return EvalArg(ref.arg, holder);
      case Piece::Op::kAlt:
        if (found) return EvalArg(ref.arg, holder);
        return Value::String("");
      case Piece::Op::kError: {
        if (found) return **value;
        auto msg = EvalText(ref.arg, holder);
        if (!msg) return msg.error();
        if (msg->empty()) return kit::Errorf("can not resolve reference: {}", *name);
        return kit::Error::New(*msg);
      }
    }
    return kit::Errorf("can not resolve reference: {}", *name);
  }

  // Looks `name` up in `holder`, then in the trees above it, then (with the
  // standard options) among the variables of the tree's environment. A key
  // holding null counts as missing, as does an unset or empty variable or a
  // tree without an environment: nothing is returned then.
  kit::Result<std::optional<Value>> Find(const std::string& name, const C& holder) {
    std::shared_ptr<const C> keep;
    for (const C* t = &holder; t != nullptr;) {
      const C* where = nullptr;
      const Value* v = t->Lookup(name, &where);
      if (v != nullptr && !v->is_null()) {
        for (const Value* active : active_) {
          if (active == v) return kit::Errorf("cyclic reference detected for key: '{}'", name);
        }
        if (active_.size() >= static_cast<size_t>(kMaxChain)) {
          return kit::Errorf("reference chain too long at key: '{}'", name);
        }
        active_.push_back(v);
        auto resolved = EvalValue(*v, *where);
        active_.pop_back();
        if (!resolved) return resolved.error();
        return std::optional<Value>(std::move(*resolved));
      }
      keep = t->parent();
      t = keep.get();
    }
    if (osenv::Env* env = opts_.environment ? holder.Environment() : nullptr; env != nullptr) {
      if (std::optional<std::string> var = env->Getenv(name); var && !var->empty()) {
        return std::optional<Value>(TypedText(*var));
      }
    }
    if (opts_.keep_unresolved) {
      return std::optional<Value>(Value::String("${" + name + "}"));
    }
    return std::optional<Value>();
  }

  const ResolveOptions& opts_;
  std::vector<const Value*> active_;
};

}  // namespace

kit::Result<Value> C::Resolve(const Value& v, const C& holder, const ResolveOptions& opts) {
  Resolver r(opts);
  return r.EvalValue(v, holder);
}

}  // namespace config
