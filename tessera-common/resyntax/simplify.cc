/*
 * Rebuilds an expression tree without counted repetitions and leaves the input tree untouched.
 * Simplify works from the leaves up, so the body handed to ExpandRepeat holds no kRepeat, and
 * neither do the clones made of it.
 */
#include <utility>

#include "resyntax/regexp.h"

namespace resyntax {

namespace {

RegexpPtr Node(Op op, uint16_t flags, RegexpPtr sub) {
  auto re = std::make_unique<Regexp>();
  re->op = op;
  re->flags = flags;
  if (sub) re->sub.push_back(std::move(sub));
  return re;
}

// x{min,max} as concatenations and nested quests: x{2,4} is xx(x(x)?)?.
RegexpPtr ExpandRepeat(const Regexp& re, const Regexp& x) {
  // The repetition's flags go to the stars, pluses and quests made from it, which keeps x{2,5}?
  // non-greedy.
  const uint16_t f = re.flags;
  if (re.max == -1) {
    if (re.min == 0) return Node(Op::kStar, f, x.Clone());
    if (re.min == 1) return Node(Op::kPlus, f, x.Clone());
    auto cat = Node(Op::kConcat, f, nullptr);
    // x{3,} becomes two copies followed by a plus: xxx+.
    for (int i = 0; i < re.min - 1; ++i) cat->sub.push_back(x.Clone());
    cat->sub.push_back(Node(Op::kPlus, f, x.Clone()));
    return cat;
  }
  if (re.min == 0 && re.max == 0) return Node(Op::kEmptyMatch, f, nullptr);
  if (re.min == 1 && re.max == 1) return x.Clone();
  auto cat = Node(Op::kConcat, f, nullptr);
  for (int i = 0; i < re.min; ++i) cat->sub.push_back(x.Clone());
  if (re.max > re.min) {
    RegexpPtr tail = Node(Op::kQuest, f, x.Clone());
    // Built from the innermost quest outwards. For x{2,4} the tail starts as (x)?, and the single
    // pass with i = 3 makes it (x(x)?)?.
    for (int i = re.min + 1; i < re.max; ++i) {
      auto inner = Node(Op::kConcat, f, x.Clone());
      inner->sub.push_back(std::move(tail));
      tail = Node(Op::kQuest, f, std::move(inner));
    }
    cat->sub.push_back(std::move(tail));
  }
  // x{0,1} leaves a lone quest, which needs no concatenation around it.
  if (cat->sub.size() == 1) return std::move(cat->sub[0]);
  return cat;
}

}  // namespace

RegexpPtr Simplify(const Regexp& re) {
  if (re.op == Op::kRepeat) {
    auto x = Simplify(*re.sub[0]);
    return ExpandRepeat(re, *x);
  }
  auto out = std::make_unique<Regexp>();
  out->op = re.op;
  out->flags = re.flags;
  out->runes = re.runes;
  out->min = re.min;
  out->max = re.max;
  out->cap = re.cap;
  out->name = re.name;
  for (const auto& s : re.sub) out->sub.push_back(Simplify(*s));
  return out;
}

}  // namespace resyntax
