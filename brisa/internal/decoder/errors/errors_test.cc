/*
 * Pins the exact text of the decoder errors, since layout, spacing and escaping are all part of
 * what the functions return. The cases start with the window arithmetic of CalcBounds, then check
 * how SyntaxError and MismatchTypeError print it around a caret, including positions outside the
 * text and an empty source. The last tests cover Quote's escaping by itself and the fields and
 * messages that the builders produce.
 */
#include "brisa/internal/decoder/errors/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "brisa/internal/rt/describe.h"

namespace brisa::errors {
namespace {

std::string Dots(int n) { return std::string(static_cast<size_t>(n), '.'); }

// Covers a centred window, one held at the start, one slid left, one clipped, and positions
// outside the text. For a position inside, lbound + lwidth equals pos and the two widths plus one
// for the caret add up to the excerpt's length.
TEST(CalcBounds, Windows) {
  struct Case {
    int64_t size, pos;
    Bounds want;
  };
  const Case cases[] = {
      {100, 20, {4, 16, 36, 15}},  {100, 3, {0, 3, 32, 28}},
      {100, 95, {68, 27, 100, 4}},  // moved left by the 11 bytes it overflows
      {12, 10, {0, 10, 12, 1}},     // cannot move: clipped at the end
      {12, 12, {0, 0, 12, 0}},      // past the end: the whole text
      {12, -1, {0, 0, 12, 0}},     {1, 0, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcBounds(c.size, c.pos), c.want) << c.size << " " << c.pos;
  }
}

// Position 20 of 100 bytes gives the excerpt [4, 36), so the X stands 16 bytes in, with 15 bytes
// after it.
TEST(SyntaxError, DescriptionPutsTheCaretUnderTheByte) {
  std::string src(100, 'a');
  src[20] = 'X';
  SyntaxError e(20, src, types::kErrInvalidChar);
  EXPECT_EQ(e.Description(), "Syntax error at index 20: invalid char\n\n\t" + src.substr(4, 32) + "\n\t" + Dots(16) +
                                 "^" + Dots(15) + "\n");
  // The text of the error is the same, quoted onto one line.
  EXPECT_EQ(e.Message(), "\"Syntax error at index 20: invalid char\\n\\n\\t" + src.substr(4, 32) + "\\n\\t" + Dots(16) +
                             "^" + Dots(15) + "\\n\"");
}

TEST(SyntaxError, MessagesByCode) {
  EXPECT_EQ(SyntaxError(0, "x", types::kErrOK).ErrMessage(), "ok");
  // 11 stands for a code that has no message of its own.
  EXPECT_EQ(SyntaxError(0, "x", static_cast<types::ParsingError>(11)).ErrMessage(), "unknown error 11");
  EXPECT_EQ(SyntaxError(0, "x", types::kErrEOF, "expect a `:`").ErrMessage(), "expect a `:`");
  EXPECT_EQ(types::ParsingErrorText(1), "json: error when parsing input: eof");
}

TEST(SyntaxError, EmptySourceSaysSo) {
  // The message does not replace the code here: both appear, the code as the raw 0x0.
  SyntaxError e(-1, "", types::kErrOK, "eof");
  EXPECT_EQ(e.Description(),
            "Syntax error no sources available, the input json is empty: "
            "errors.SyntaxError{Pos:-1, Src:\"\", Code:0x0, Msg:\"eof\"}");
}

TEST(SyntaxError, PositionOutsideShowsWholeText) {
  // Index 7 is beyond the 4 bytes, so the number is reported as given while the caret falls back
  // to the first column with no dots on either side.
  SyntaxError e(7, "[1,2", types::kErrEOF);
  EXPECT_EQ(e.Description(), "Syntax error at index 7: eof\n\n\t[1,2\n\t^\n");
}

TEST(MismatchTypeError, NamesTypeAndKind) {
  const std::string src = R"({"a":"x"})";
  // Index 5 is the opening quote of "x" in a 9-byte text, hence 5 dots before the caret and 3
  // after.
  MismatchTypeError e(5, src, rt::TypeOf<int64_t>());
  EXPECT_EQ(e.Description(),
            "Mismatch type int64 with value string at index 5: "
            "mismatched type with value\n\n\t{\"a\":\"x\"}\n\t.....^...\n");
  // Only the part from "at index" on is quoted; the type and kind words stay outside the quotes.
  EXPECT_EQ(e.Message(),
            "Mismatch type int64 with value string \"at index 5: mismatched type "
            "with value\\n\\n\\t{\\\"a\\\":\\\"x\\\"}\\n\\t.....^...\\n\"");
}

TEST(MismatchTypeError, KindWords) {
  const std::string src = R"(["s",-1,2,[],true,false,{},null)";
  EXPECT_EQ(KindWordAt(src, 1), "string");
  EXPECT_EQ(KindWordAt(src, 5), "number");
  EXPECT_EQ(KindWordAt(src, 8), "number");
  EXPECT_EQ(KindWordAt(src, 10), "array");
  EXPECT_EQ(KindWordAt(src, 13), "bool");
  EXPECT_EQ(KindWordAt(src, 18), "bool");
  EXPECT_EQ(KindWordAt(src, 24), "object");
  EXPECT_EQ(KindWordAt(src, 27), "");  // null
  EXPECT_EQ(KindWordAt(src, -1), "");
  EXPECT_EQ(KindWordAt(src, 1000), "");
  // Outside the text there is no kind word, which leaves two spaces before "at index". Calling
  // rfind with position 0 makes this a prefix check.
  MismatchTypeError outside(50, src, rt::TypeOf<double>());
  EXPECT_EQ(outside.Description().rfind("Mismatch type float64 with value  at index 50", 0), 0u);
}

TEST(Quote, EscapesLikeAStringLiteral) {
  EXPECT_EQ(Quote("a\a\b\f\n\r\t\v\"\\z"), R"("a\a\b\f\n\r\t\v\"\\z")");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  // The literal is split because a hex escape takes every hex digit that follows, and `a` is one.
  EXPECT_EQ(Quote("\xff"
                  "a"),
            R"("\xffa")");                                                       // not UTF-8
  EXPECT_EQ(Quote("caf\xc3\xa9 \xe6\x97\xa5"), "\"caf\xc3\xa9 \xe6\x97\xa5\"");  // prints
  EXPECT_EQ(Quote("\xc2\xa0"), R"("\u00a0")");                                   // no-break space does not print
  EXPECT_EQ(Quote("\xef\xbb\xbf"), R"("\ufeff")");
  EXPECT_EQ(Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");  // an encoded surrogate is invalid
}

TEST(Builders, MakeTheirErrors) {
  kit::Error w = ErrorWrap("[x]", 1, types::kErrInvalidChar);
  const SyntaxError* se = kit::As<SyntaxError>(w);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Pos, 1);
  EXPECT_EQ(se->Src, "[x]");
  EXPECT_EQ(se->Code, types::kErrInvalidChar);

  kit::Error m = ErrorMismatch("1", 0, rt::TypeOf<std::string>());
  ASSERT_NE(kit::As<MismatchTypeError>(m), nullptr);
  // Compares pointers, so it relies on TypeOf returning the same record for the same type on each
  // call.
  EXPECT_EQ(kit::As<MismatchTypeError>(m)->Type, rt::TypeOf<std::string>());

  EXPECT_EQ(ErrorType(rt::TypeOf<int32_t>()).Message(), "json: cannot unmarshal  into value of type int32");
  EXPECT_EQ(ErrorValue("number 1.5", rt::TypeOf<int32_t>()).Message(),
            "json: cannot unmarshal number 1.5 into value of type int32");
  // The quote inside the name must come out escaped, so the field name's end stays unambiguous.
  EXPECT_EQ(ErrorField("a\"b").Message(), R"(json: unknown field "a\"b")");
  EXPECT_EQ(kit::Error::Make<InvalidUnmarshalError>(nullptr).Message(), "json: Unmarshal(nil)");
}

}  // namespace
}  // namespace brisa::errors
