/*
 * Checks both cursors mainly through tables of texts. Walk runs a cursor to its end and flattens
 * the outcome into printable entries and an error position, which each table row compares with
 * what it expects. Positions are byte indices into the text, and a text that breaks off reports
 * its own length. The separate tests cover what a row cannot show: the full error message, very
 * deep nesting, how long an unescaped name lives, and Raw.
 */
#include "brisa/scan/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"

namespace brisa::scan {
namespace {

// An entry as "name=value/kind" ("value/kind" for elements), with "!" after
// the kind when the string holds escapes.
std::string Show(const Item& it, bool named) {
  // Indexed by the numeric value of Kind, so the order must follow the enum's; a kind added in the
  // middle there needs its word at the same place here.
  static constexpr const char* kKinds[] = {"null", "false", "true", "number", "string", "object", "array"};
  std::string out = named ? std::string(it.name) + "=" : "";
  out += std::string(it.value) + "/" + kKinds[static_cast<int>(it.kind)];
  if (it.escaped) out += "!";
  return out;
}

struct Walked {
  std::vector<std::string> items;
  // Zero is a real error position, as for an empty text, so the marker for no error has to be
  // negative.
  int64_t err_pos = -2;  // -2: no error
  std::string err_text;
};

// Runs a cursor of either type over text. The entries are copied into strings at once, because an
// unescaped name is only valid until the following call of Next.
template <class C>
Walked Walk(std::string_view text) {
  C c(text);
  Walked w;
  Item it;
  while (c.Next(&it)) w.items.push_back(Show(it, std::is_same_v<C, Members>));
  // This extra call comes before the error is read, so the position compared later is also one
  // that survived a further Next.
  EXPECT_FALSE(c.Next(&it)) << "a finished cursor stays finished: " << text;
  if (const kit::Error& err = c.err()) {
    const auto* syntax = kit::As<errors::SyntaxError>(err);
    EXPECT_NE(syntax, nullptr) << c.err().Message();
    // An error of another type gives -3, which matches neither a real position nor the no-error
    // marker, so the row fails as well instead of passing by chance.
    w.err_pos = syntax != nullptr ? syntax->Pos : -3;
    w.err_text = c.err().Message();
  }
  return w;
}

using Strings = std::vector<std::string>;

// Each row must end without an error, including the lenient ones. Strings print without their
// quotes, and the exclamation mark shows that a backslash was seen in the value, not in the name.
TEST(MembersTest, WellFormedAndLenientObjects) {
  struct Case {
    std::string text;
    Strings want;
  };
  const std::vector<Case> cases = {
      {R"({"a":"x","b":2,"c":{"d":true},"e":null,"f":[1,2],"g":false,"h":true})",
       {"a=x/string", "b=2/number", R"(c={"d":true}/object)", "e=null/null", "f=[1,2]/array", "g=false/false",
        "h=true/true"}},
      // white space anywhere between tokens; values keep their inner blanks
      {" \t\r\n{ \"a\" :\n-1.5e3 , \"b\":[ 1 , \"]\" ] }", {"a=-1.5e3/number", R"(b=[ 1 , "]" ]/array)"}},
      {"{}", {}},
      {"  { }  ", {}},
      // a ',' just before the closing brace, and text after it
      {R"({"a":1,})", {"a=1/number"}},
      {R"({"a":1} trailing [garbage)", {"a=1/number"}},
      {R"({"a":1}{"b":2})", {"a=1/number"}},
      // names are unescaped; string values are handed out escaped
      {R"({"a\"b\u00e9":"x\"y","\\":"\\"})", {"a\"b\xc3\xa9=x\\\"y/string!", "\\=\\\\/string!"}},
      // values are delimited, not validated
      {R"({"a":"x\qy","b":{"c" 1,,}})", {"a=x\\qy/string!", R"(b={"c" 1,,}/object)"}},
      // brackets inside strings do not count
      {R"({"a":{"b":"}{]["}})", {R"(a={"b":"}{]["}/object)"}},
      {R"({"":"","a":""})", {"=/string", "a=/string"}},
      // duplicate names are all handed out, in order
      {R"({"k":1,"k":2})", {"k=1/number", "k=2/number"}},
  };
  for (const auto& c : cases) {
    Walked w = Walk<Members>(c.text);
    EXPECT_EQ(w.items, c.want) << c.text;
    EXPECT_EQ(w.err_pos, -2) << c.text << ": " << w.err_text;
  }
}

TEST(MembersTest, MalformedTextEndsTheWalkAtTheOffendingByte) {
  struct Case {
    std::string text;
    Strings before;  // members handed out before the error
    int64_t pos;
  };
  // Two rows differ by one brace. In {"a":{"b":1} the inner object is complete, so it is handed
  // out and the missing outer brace is reported at 12, the text's length. With the inner brace
  // gone too, the value itself breaks off, so nothing is handed out and the error is at 11.
  const std::vector<Case> cases = {
      {"", {}, 0},
      {"   ", {}, 3},
      {"[1]", {}, 0},
      {"x{}", {}, 0},
      {R"("a")", {}, 0},
      {"{", {}, 1},
      {R"({"a":1)", {"a=1/number"}, 6},
      {R"({"a":1,)", {"a=1/number"}, 7},
      {R"({"a" 1})", {}, 5},
      {R"({a:1})", {}, 1},
      {R"({"a":})", {}, 5},
      {R"({"a":tru})", {}, 8},
      {R"({"a":+1})", {}, 5},
      {R"({"a":1 "b":2})", {"a=1/number"}, 7},
      {R"({"a":1;"b":2})", {"a=1/number"}, 6},
      {R"({,})", {}, 1},
      {R"({"a":1,,})", {"a=1/number"}, 7},
      {R"({"a":"x)", {}, 7},
      {R"({"a":{"b":1})", {R"(a={"b":1}/object)"}, 12},
      {R"({"a":{"b":1)", {}, 11},
      {R"({"a":1,"b":})", {"a=1/number"}, 11},
      // a name whose escape cannot be undone: at the escape
      {R"({"a\q":1})", {}, 4},
      {R"({"\ud800":1})", {}, 2},
  };
  for (const auto& c : cases) {
    Walked w = Walk<Members>(c.text);
    EXPECT_EQ(w.items, c.before) << c.text;
    EXPECT_EQ(w.err_pos, c.pos) << c.text << ": " << w.err_text;
  }
}

TEST(MembersTest, ErrorTextQuotesThePlace) {
  Members m(R"({"a":1;})");
  Item it;
  while (m.Next(&it)) {
  }
  // The message is itself a quoted string, so each \n and \" in it is two characters, as the raw
  // literal has them. Six dots stand before the caret, matching index 6, where the semicolon is.
  EXPECT_EQ(m.err().Message(), R"("Syntax error at index 6: invalid char\n\n\t{\"a\":1;}\n\t......^.\n")");
}

TEST(MembersTest, DeepNestingIsDelimitedWithoutRecursion) {
  const size_t depth = 200000;
  std::string nested = std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
  // Kept in a variable because the cursor holds only a view; a temporary string would be gone
  // before the first Next.
  std::string text = "{\"deep\":" + nested + ",\"b\":1}";
  Members m(text);
  Item it;
  ASSERT_TRUE(m.Next(&it));
  EXPECT_EQ(it.name, "deep");
  EXPECT_EQ(it.kind, Kind::kArray);
  // The full length, 200000 brackets on each side plus three bytes for "x", shows that the value
  // ended at its matching bracket. Reading "b" next shows that the cursor stands right behind it.
  EXPECT_EQ(it.value.size(), nested.size());
  ASSERT_TRUE(m.Next(&it));
  EXPECT_EQ(it.name, "b");
  EXPECT_FALSE(m.Next(&it));
  EXPECT_FALSE(m.err());
}

TEST(MembersTest, EscapedNameStaysValidUntilTheNextCall) {
  Members m(R"({"a\tb":1,"c":2})");
  Item it;
  ASSERT_TRUE(m.Next(&it));
  // Compared before the next call because this name lives in the cursor's own buffer: its \t was
  // turned into a tab. The second name has no escape and refers to the text.
  EXPECT_EQ(it.name, "a\tb");
  ASSERT_TRUE(m.Next(&it));
  EXPECT_EQ(it.name, "c");
}

// The comma rules are those of objects: [1,] ends cleanly, [1 2] fails at 3 where a comma should
// stand, and [,1] fails at 1. An object is refused at its first byte.
TEST(ElementsTest, Walks) {
  struct Case {
    std::string text;
    Strings want;
    int64_t pos;  // -2: no error
  };
  const std::vector<Case> cases = {
      {R"([1,"x\n",[2,[3]],{"a":1},null,true,false])",
       {"1/number", "x\\n/string!", "[2,[3]]/array", R"({"a":1}/object)", "null/null", "true/true", "false/false"},
       -2},
      {" [ ] tail", {}, -2},
      {"[1,]", {"1/number"}, -2},
      {"[1 2]", {"1/number"}, 3},
      {"[,1]", {}, 1},
      {"[1", {"1/number"}, 2},
      {"{}", {}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    Walked w = Walk<Elements>(c.text);
    EXPECT_EQ(w.items, c.want) << c.text;
    EXPECT_EQ(w.err_pos, c.pos) << c.text << ": " << w.err_text;
  }
}

// One string, one number and one object: only the string gains quotes, and its inner escape stays
// as written.
TEST(ItemTest, RawGivesStringsTheirQuotes) {
  Elements e(R"(["a\"b", 12, {"k":"v"}])");
  std::vector<std::string> raws;
  Item it;
  while (e.Next(&it)) raws.emplace_back(it.Raw());
  EXPECT_EQ(raws, (Strings{R"("a\"b")", "12", R"({"k":"v"})"}));
}

}  // namespace
}  // namespace brisa::scan
