/*
 * Turns an expression tree back into pattern text. ToString hands Print an empty string, and Print
 * appends to it while walking the tree depth first. Children of repetitions, concatenations and
 * alternations go through PrintSub, which compares the child's binding strength with what the
 * parent needs and adds a non-capturing group where the child binds too loosely. Literals and
 * classes share one escaping routine, with a different set of special characters for each.
 */
#include <fmt/format.h>

#include <string>

#include "kit/unicode.h"
#include "resyntax/regexp.h"

namespace resyntax {

namespace {

// Binding strength: alternation binds loosest, then concatenation, then
// repetition; atoms bind tightest.
enum Prec { kPrecAlt, kPrecConcat, kPrecRepeat, kPrecAtom };

Prec PrecOf(const Regexp& re) {
  switch (re.op) {
    case Op::kAlternate:
      return kPrecAlt;
    case Op::kConcat:
      return kPrecConcat;
    case Op::kLiteral:
      // A literal of several runes binds like a concatenation: under a star, ab must print as
      // (?:ab)*, since ab* would repeat only the b.
      return re.runes.size() > 1 ? kPrecConcat : kPrecAtom;
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
    case Op::kRepeat:
      return kPrecRepeat;
    default:
      return kPrecAtom;
  }
}

void AppendLiteralRune(std::string* out, uint32_t r, bool in_class) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  static constexpr std::string_view kClassSpecial = "\\-[]^";
  // The r < 0x80 test has to come before the cast to char, which would otherwise turn a larger
  // rune such as 0x12E into the dot.
  if (r < 0x80 && (in_class ? kClassSpecial : kSpecial).find(static_cast<char>(r)) != std::string_view::npos) {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  // Control characters and runes above 0xFFFF print in hexadecimal, so a line feed becomes \x{A};
  // the doubled braces in the format string yield literal ones.
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r > 0xFFFF) {
    *out += fmt::format("\\x{{{:X}}}", r);
    return;
  }
  kit::AppendRune(out, r);
}

void AppendClass(std::string* out, const std::u32string& r) {
  if (r.empty()) {
    *out += "[^\\x00-\\x{10FFFF}]";
    return;
  }
  out->push_back('[');
  for (size_t i = 0; i + 1 < r.size(); i += 2) {
    AppendLiteralRune(out, r[i], true);
    // A pair with equal ends prints as one rune, while the pair 0, 9 prints as 0-9.
    if (r[i + 1] != r[i]) {
      out->push_back('-');
      AppendLiteralRune(out, r[i + 1], true);
    }
  }
  out->push_back(']');
}

void Print(std::string* out, const Regexp& re, Prec outer);

void PrintSub(std::string* out, const Regexp& sub, Prec need) {
  if (PrecOf(sub) < need) {
    *out += "(?:";
    Print(out, sub, kPrecAlt);
    out->push_back(')');
  } else {
    Print(out, sub, need);
  }
}

void Print(std::string* out, const Regexp& re, Prec /*outer*/) {
  switch (re.op) {
    case Op::kNoMatch:
      *out += "[^\\x00-\\x{10FFFF}]";
      break;
    case Op::kEmptyMatch:
      *out += "(?:)";
      break;
    case Op::kLiteral:
      if (re.flags & kFoldCase) *out += "(?i:";
      for (char32_t r : re.runes) AppendLiteralRune(out, r, false);
      if (re.flags & kFoldCase) out->push_back(')');
      break;
    case Op::kCharClass:
      AppendClass(out, re.runes);
      break;
    case Op::kAnyCharNotNL:
      *out += "(?-s:.)";
      break;
    case Op::kAnyChar:
      *out += "(?s:.)";
      break;
    case Op::kBeginLine:
      *out += "(?m:^)";
      break;
    case Op::kEndLine:
      *out += "(?m:$)";
      break;
    case Op::kBeginText:
      *out += "\\A";
      break;
    case Op::kEndText:
      *out += "\\z";
      break;
    case Op::kWordBoundary:
      *out += "\\b";
      break;
    case Op::kNoWordBoundary:
      *out += "\\B";
      break;
    case Op::kCapture:
      *out += re.name.empty() ? "(" : "(?P<" + re.name + ">";
      Print(out, *re.sub[0], kPrecAlt);
      out->push_back(')');
      break;
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
    case Op::kRepeat: {
      // Asking for an atom also wraps a repetition within a repetition: a star over a star prints
      // as (?:a*)*, because a** is a parse error.
      PrintSub(out, *re.sub[0], kPrecAtom);
      if (re.op == Op::kStar) {
        out->push_back('*');
      } else if (re.op == Op::kPlus) {
        out->push_back('+');
      } else if (re.op == Op::kQuest) {
        out->push_back('?');
      } else if (re.max == re.min) {
        *out += fmt::format("{{{}}}", re.min);
      } else if (re.max == -1) {
        *out += fmt::format("{{{},}}", re.min);
      } else {
        *out += fmt::format("{{{},{}}}", re.min, re.max);
      }
      if (re.flags & kNonGreedy) out->push_back('?');
      break;
    }
    case Op::kConcat:
      for (const auto& s : re.sub) PrintSub(out, *s, kPrecConcat);
      break;
    case Op::kAlternate:
      for (size_t i = 0; i < re.sub.size(); ++i) {
        if (i > 0) out->push_back('|');
        // Only a nested alternation binds more loosely than a concatenation, so bc in a|bc stays
        // without a group.
        PrintSub(out, *re.sub[i], kPrecConcat);
      }
      break;
  }
}

}  // namespace

std::string ToString(const Regexp& re) {
  std::string out;
  Print(&out, re, kPrecAlt);
  return out;
}

}  // namespace resyntax
