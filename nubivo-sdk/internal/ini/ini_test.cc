/*
 * Parses short INI texts and compares the sections, typed values and error messages that come out.
 * The first two tables take single values and failures, the next one the way lines fall into
 * sections, and the rest the debugging form and reading a file through a test environment that can
 * inject faults. Parsing goes through ParseString except in the last test, which uses OpenFile.
 */
#include "nubivo-sdk/internal/ini/ini.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "testsupport/fault_env.h"

namespace ini {
namespace {

// One key's expected value in section "s" (the file starts with "[s]").
struct ValueCase {
  const char* line;  // written after "[s]\n", followed by "\n"
  const char* key;
  ValueType type;
  std::string str;  // StringValue
  // The fields from here on default to what the accessors of other types must return: the row for
  // "key = 5 " is a STRING, so Int has to give 0 although the text reads "5".
  int64_t i = 0;
  double f = 0;
  bool b = false;
};

TEST(IniTest, ValueTable) {
  // 0x1F is 16 + 15 = 31, 0b101 is 4 + 1 = 5 and 0o17 is 8 + 7 = 15; 5x10 is read as hexadecimal
  // 10, so 16. The long run of nines exceeds the int64_t maximum of 9223372036854775807 and stays
  // text. For numbers StringValue keeps the spelling of the file, so str is not the computed
  // number.
  const ValueCase cases[] = {
      {"region = cn-north-test", "region", ValueType::String, "cn-north-test"},
      {"key=5", "key", ValueType::Integer, "5", 5},
      {"key=0x1F", "key", ValueType::Integer, "0x1F", 31},
      {"key=0b101", "key", ValueType::Integer, "0b101", 5},
      {"key=0o17", "key", ValueType::Integer, "0o17", 15},
      {"key=5x10", "key", ValueType::Integer, "5x10", 16},
      {"key=1.5", "key", ValueType::Decimal, "1.5", 0, 1.5},
      {"key=1e-5", "key", ValueType::Decimal, "1e-5", 0, 1e-5},
      {"key=0xfe", "key", ValueType::String, "0xfe"},
      {"key=99999999999999999999", "key", ValueType::String, "99999999999999999999"},
      {"key = 5 ", "key", ValueType::String, "5"},  // a blank after a number makes a STRING
      {"key = true", "key", ValueType::Bool, "true", 0, 0, true},
      {"key = True", "key", ValueType::String, "True"},
      {"key = trueish", "key", ValueType::String, "trueish"},
      {"key = true ", "key", ValueType::String, "true"},
      {"key = \"a b\" ; note", "key", ValueType::QuotedString, "a b"},
      {"key = \"a\\tb\"", "key", ValueType::QuotedString, "a\tb"},
      {"key = \"x\\\\n\"", "key", ValueType::QuotedString, "x\n"},
      {"key = \"q\\\"q\"", "key", ValueType::QuotedString, "q\"q"},
      {"key = value # note", "key", ValueType::String, "value"},
      {"key = value#note", "key", ValueType::String, "value#note"},
      {"key = a=b", "key", ValueType::String, "a=b"},
      {"first key = v", "first key", ValueType::String, "v"},
      {"key = v\t", "key", ValueType::String, "v\t"},
      {"key = a,b", "key", ValueType::String, "a,b"},
      {"key = -abc", "key", ValueType::String, "-abc"},
      {"key = grüße 日本", "key", ValueType::String, "grüße 日本"},
      {"key = \xff", "key", ValueType::String, "\xef\xbf\xbd"},  // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) {
    // Both line endings must give equal results: a carriage return left on the value would break
    // the String check.
    for (const char* nl : {"\n", "\r\n"}) {
      std::string text = std::string("[s]") + nl + c.line + nl;
      auto secs = ParseString(text);
      // The text after << is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(secs) << c.line << ": " << secs.error().Message();
      auto s = secs->GetSection("s");
      ASSERT_TRUE(s) << c.line;
      ASSERT_TRUE(s->Has(c.key)) << c.line;
      EXPECT_EQ(s->ValueType(c.key), c.type) << c.line;
      EXPECT_EQ(s->String(c.key), c.str) << c.line;
      EXPECT_EQ(s->Int(c.key), c.i) << c.line;
      EXPECT_DOUBLE_EQ(s->Float64(c.key), c.f) << c.line;
      EXPECT_EQ(s->Bool(c.key), c.b) << c.line;
    }
  }
}

TEST(IniTest, ErrorTable) {
  struct Case {
    const char* text;
    const char* want;  // the parse error's message starts with this
  } cases[] = {
      // Values the reader cannot take are reported with their line, not
      // read as an empty file.
      {"[s]\nok = 1\nkey=-5\n", "invalid number \"-5\" at line 3"},
      {"[s]\nkey=.5\n", "invalid number \".5\" at line 2"},
      {"[s]\na = 1\nkey = \"open\nb = 2\n", "unclosed quoted string at line 3"},
      {"key=12x3\n", "incorrect base format found x at 2 index"},
      {"[]\n", "unsupported child statement: ini.AST"},
      {"[a[b]\n", "expected ']'"},
      {"key = a]\n", "expected '['"},
      {"[s]\nlone", "unsupported expression "},
      {"[s]\nkey =", "invalid state with ASTKind "},
      {"= v\n", "invalid state with ASTKind "},
      {", v\n", "invalid state with ASTKind "},
      {"key = ,\n", "invalid state with ASTKind "},
  };
  for (const auto& c : cases) {
    auto secs = ParseString(c.text);
    ASSERT_FALSE(secs) << c.text;
    const auto* e = nubivoerr::AsError(secs.error());
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Code(), "INIParseError");
    // A backward search from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e->Message().rfind(c.want, 0), 0u) << c.text << " -> " << e->Message();
    EXPECT_EQ(secs.error().Message(), "INIParseError: " + e->Message());
  }
}

// Keys before the first header land in section "". A repeated header starts the section afresh, so
// a is gone once b is read, while a repeated key keeps its last value. In the row with after = 1,
// the missing value drops key and the skip takes after with it; the empty line ends the skip, so
// last is kept. Empty or comment-only text gives no section at all, not even "".
TEST(IniTest, StatementsAndSections) {
  struct Case {
    const char* text;
    std::vector<std::string> sections;
    std::vector<std::pair<std::string, std::string>> keys;  // "section.key" -> value; value "<none>" absent
  } cases[] = {
      {"top = 1\n[s]\nk = v\n", {"", "s"}, {{".top", "1"}, {"s.k", "v"}}},
      {"[s]\na = 1\n[s]\nb = 2\n", {"s"}, {{"s.a", "<none>"}, {"s.b", "2"}}},
      {"[s]\nk = 1\nk = 2\n", {"s"}, {{"s.k", "2"}}},
      {"[ profile dev ]\nk = v\n", {"profile dev"}, {{"profile dev.k", "v"}}},
      {"[s]\nfoo\nkey = v\n", {"s"}, {{"s.key", "<none>"}}},
      {"[s]\nfoo\n\nkey = v\n", {"s"}, {{"s.key", "v"}}},
      {"[s]\nkey = a ,b\nnext = n\n", {"s"}, {{"s.key", "<none>"}, {"s.next", "n"}}},
      {"[s]\nkey =\nafter = 1\n\nlast = 2\n", {"s"}, {{"s.key", "<none>"}, {"s.after", "<none>"}, {"s.last", "2"}}},
      {"; comment\n# comment\n[s]\n  ; indented\nk = v\n", {"s"}, {{"s.k", "v"}}},
      {"", {}, {}},
      {"# only a comment\n\n   \n", {}, {}},
  };
  for (const auto& c : cases) {
    auto secs = ParseString(c.text);
    ASSERT_TRUE(secs) << c.text << ": " << secs.error().Message();
    EXPECT_EQ(secs->List(), c.sections) << c.text;
    for (const auto& [path, want] : c.keys) {
      // Splits at the first dot, so section names in this table must not contain one. In ".top"
      // the dot is at 0, which gives section "" and key "top".
      size_t dot = path.find('.');
      auto s = secs->GetSection(path.substr(0, dot));
      ASSERT_TRUE(s) << path;
      std::string key = path.substr(dot + 1);
      // Has is asked first so that an absent key cannot be mistaken for one with an empty value.
      EXPECT_EQ(s->Has(key) ? s->String(key) : "<none>", want) << c.text << " " << path;
    }
  }
  auto secs = ParseString("x = 1\n[b]\ny = 2\n[a]\nz = 3\n");
  ASSERT_TRUE(secs);
  EXPECT_EQ(secs->List(), (std::vector<std::string>{"", "a", "b"}));
}

TEST(IniTest, ValueDebugForms) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {{"k=5", "integer: 5"},
               {"k=1.5", "decimal: 1.500000"},
               {"k=abc", "string: abc"},
               {"k=\"q\"", "quoted string: \"q\""},
               {"k=true", "bool: true"}};
  for (const auto& c : cases) {
    auto secs = ParseString(std::string(c.line) + "\n");
    ASSERT_TRUE(secs) << c.line;
    // The section is a temporary that owns the map; it lives until the end of the full expression,
    // long enough for String() to return its own text.
    EXPECT_EQ(secs->GetSection("")->values().at("k").String(), c.want);
  }
  EXPECT_EQ(Value().String(), "union not set");
}

TEST(IniTest, OpenFile) {
  testsupport::FaultEnv env;
  auto missing = OpenFile("/ini", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(nubivoerr::AsError(missing.error())->Code(), "FailedRead");
  EXPECT_EQ(nubivoerr::AsError(missing.error())->Message(), "unable to open file");
  EXPECT_EQ(nubivoerr::AsError(missing.error())->OrigErr().Message(), "open /ini: No such file or directory");
  // Stored only now, because the first OpenFile needs the path to be missing.
  env.PutDurable("/ini", "[default]\nnubivo_access_key_id = AK\n");
  env.ShortReads(5);  // a file read in pieces is read whole
  auto secs = OpenFile("/ini", env);
  ASSERT_TRUE(secs);
  EXPECT_EQ(secs->GetSection("default")->String("nubivo_access_key_id"), "AK");
  // Injected after the good read. The file still opens, so the code stays FailedRead but the
  // message names the read instead of the open.
  env.Inject(testsupport::FaultEnv::Op::kRead, EIO, "/ini");
  auto unread = OpenFile("/ini", env);
  ASSERT_FALSE(unread);
  EXPECT_EQ(nubivoerr::AsError(unread.error())->Code(), "FailedRead");
  EXPECT_EQ(nubivoerr::AsError(unread.error())->Message(), "unable to read file");
}

}  // namespace
}  // namespace ini
