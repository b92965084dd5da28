// A parser of query expressions, as far as series selectors need one: it
// reads selectors (name{label="v",...}, with `or` between groups of filters
// inside the braces), and enough of the rest (numbers, strings, calls,
// parentheses, unary minus and binary operators) to print any other
// expression back in canonical form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace promrelabel::selector {

struct Filter {
  std::string label;  // "__name__" for the metric name
  std::string value;
  bool is_negative = false;
  bool is_regexp = false;

  // label="value", label!~"value" ...
  std::string String() const;
};

struct Expr {
  enum class Kind { kSelector, kNumber, kString, kCall, kParen, kUnary, kBinary };
  Kind kind = Kind::kSelector;
  std::vector<std::vector<Filter>> groups;  // kSelector
  std::string text;  // kNumber, kString: the value; kCall: the name; kUnary, kBinary: the operator
  std::vector<std::unique_ptr<Expr>> args;  // kCall: the arguments; kParen, kUnary: one; kBinary: two

  // The canonical text: up{job="a"}, {a="1" or b="2"}, rate(x{y="z"}), 1 + 2.
  std::string String() const;
};

// The expression of `s`. Text that nests more than 1000 levels deep (or
// deeper than the caller's stack allows) fails with "expression nests too
// deeply at position ...".
kit::Result<std::unique_ptr<Expr>> Parse(std::string_view s);

}  // namespace promrelabel::selector
