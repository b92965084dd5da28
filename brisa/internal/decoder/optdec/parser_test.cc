/*
 * Checks the document-tree parser by parsing short texts and comparing the nodes, positions,
 * counters and errors that come out. Most tests go through ParseInto, which fills a Context, and
 * then walk Node cursors from its root. The resume test instead drives Parser::New,
 * ParseWithPadding and Free by hand, and the scanner and size checks call their functions
 * directly. A kit::Error converts to true when it holds an error, so ASSERT_FALSE around a parse
 * means success. Nodes and views point into the context's parser, so they are read before the same
 * context parses again.
 */
#include "brisa/internal/decoder/optdec/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/context.h"
#include "brisa/internal/decoder/optdec/eface.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/internal/testdata/corpus.h"
#include "brisa/value.h"

namespace brisa::optdec {
namespace {

// The target that counts as dynamic: with it UseNumber yields NodeRawNumber nodes, while for
// another target Parser::Parse masks the option out.
const rt::TypeRecord* kDynamic() { return rt::TypeOf<brisa::Value>(); }

// Parses text and returns the error (if any); ctx keeps the nodes.
kit::Error ParseInto(Context* ctx, std::string_view text, consts::Options opts = 0,
                     const rt::TypeRecord* target = nullptr) {
  return ctx->Parse(text, 0, opts, target);
}

// Gives null when the error is not a SyntaxError, so the tests assert on the pointer before they
// read Msg or Pos.
const errors::SyntaxError* Syntax(const kit::Error& err) { return kit::As<errors::SyntaxError>(err); }

// Run stops at once with cur still equal to start, and FixError computes the position as cur -
// start - 1, here 0 - 0 - 1 = -1.
TEST(Parser, EmptyTextIsEOFBeforeTheStart) {
  Context ctx;
  kit::Error err = ParseInto(&ctx, "");
  const errors::SyntaxError* se = Syntax(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Msg, "eof");
  EXPECT_EQ(se->Pos, -1);
}

TEST(Parser, ObjectNodesCountAndSpan) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, R"({"a":1,"b":[true,null]} )"));
  Node root = ctx.Root();
  EXPECT_EQ(root.Type(), NodeObject);
  // Run raises an object's count once per key and skips it for the values, so two members give 2
  // although four nodes follow directly.
  EXPECT_EQ(root.Len(), 2u);
  EXPECT_EQ(root.Span(), 7u);  // object, a, 1, b, array, true, null
  EXPECT_EQ(root.Position(), 0);
  Node key = root.Children();
  EXPECT_TRUE(key.Equal(ctx, "a"));
  // Two single steps pass key and value only because the value 1 is a scalar of one node; a
  // container value would need Next to jump its span.
  Node b = key.Advance().Advance();
  EXPECT_TRUE(b.Equal(ctx, "b"));
  Node arr = b.Advance();
  EXPECT_EQ(arr.Type(), NodeArray);
  EXPECT_EQ(arr.Len(), 2u);
  EXPECT_EQ(arr.Span(), 3u);
  EXPECT_EQ(arr.Position(), 11);
  EXPECT_EQ(root.Next().raw(), root.raw() + 7);
  // After the root value Run returns from kAfter before it skips any space, so cur rests at 23,
  // one past the closing brace at 22.
  EXPECT_EQ(ctx.parser()->Pos(), 23);  // just past the value; trailing space not consumed
  EXPECT_EQ(ctx.parser()->nbuf.stat.max_depth, 2u);
  EXPECT_EQ(ctx.parser()->nbuf.stat.object_keys, 2u);
  EXPECT_EQ(ctx.parser()->nbuf.stat.array_elems, 2u);
}

TEST(Parser, TwoMemberObjectSpansFiveNodes) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, R"({"a":1,"b":2})"));
  EXPECT_EQ(ctx.Root().Len(), 2u);
  EXPECT_EQ(ctx.Root().Span(), 5u);
  EXPECT_EQ(ctx.Root().Next().raw(), ctx.Root().raw() + 5);
}

// The 22 escaped content bytes shrink to 9: one each for a, the quote and b, two for U+00E9 and
// four for the surrogate pair. ParseString leaves the run before the first backslash in place and
// writes the rest over the escaped text.
TEST(Parser, EscapedStringIsUnescapedInTheParseBuffer) {
  const std::string text = R"(["a\"b\u00e9\ud83d\ude00", "plain"])";
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, text));
  Node s = ctx.Root().Children();
  EXPECT_EQ(s.Type(), NodeStringEsc);
  std::string_view ref;
  ASSERT_TRUE(s.AsStrRef(ctx, &ref));
  EXPECT_EQ(ref, "a\"b\xc3\xa9\xf0\x9f\x98\x80");
  // The raw text has to come from Json, because the parse buffer no longer holds the escapes at
  // this point.
  EXPECT_EQ(s.AsRaw(ctx), R"("a\"b\u00e9\ud83d\ude00")");
  std::string copy;
  ASSERT_TRUE(s.AsStr(ctx, &copy));
  EXPECT_EQ(copy, ref);
  // The input itself is left as it was.
  EXPECT_EQ(ctx.Json(), text);
  Node plain = s.Next();
  EXPECT_EQ(plain.Type(), NodeString);
  EXPECT_EQ(plain.AsRaw(ctx), "\"plain\"");
  EXPECT_EQ(plain.StringRef(ctx), "plain");
}

// Without UseUnicodeErrors, ParseString passes kUnquoteReplaceBad and the lone surrogate becomes
// U+FFFD, three bytes in UTF-8. With it the flags are 0, Unquote fails and the code becomes
// kCodeInvalidUnicode.
TEST(Parser, LoneSurrogateBecomesReplacementUnlessUnicodeErrors) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, R"("\ud800x")"));
  std::string s;
  ASSERT_TRUE(ctx.Root().AsStr(ctx, &s));
  EXPECT_EQ(s, "\xef\xbf\xbdx");
  kit::Error err = ParseInto(&ctx, R"("\ud800x")", consts::UseUnicodeErrors);
  ASSERT_NE(Syntax(err), nullptr);
  EXPECT_EQ(Syntax(err)->Msg, "invalid escaped unicodes");
}

// The first two numbers straddle the overflow test in ScanNumber. Before the last digit mag is
// 1844674407370955161; for digit 5 the bound (UINT64_MAX - 5) / 10 is the same value, so it fits,
// while for digit 6 the bound is one lower and the number turns into a double.
TEST(Parser, NumberNodes) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx,
                         "[18446744073709551615,18446744073709551616,-1,"
                         "-9223372036854775808,1.5,-0,-0.0]"));
  Node n = ctx.Root().Children();
  EXPECT_EQ(n.Type(), NodeUint);
  EXPECT_EQ(n.U64(), UINT64_MAX);
  n = n.Next();
  EXPECT_EQ(n.Type(), NodeFloat);
  EXPECT_DOUBLE_EQ(n.F64(), 18446744073709551616.0);
  n = n.Next();
  EXPECT_EQ(n.Type(), NodeSint);
  EXPECT_EQ(n.I64(), -1);
  n = n.Next();
  EXPECT_EQ(n.Type(), NodeSint);
  // The magnitude 2^63 is the largest a signed node takes; ~mag + 1 maps it to the same bit
  // pattern, which reads as INT64_MIN.
  EXPECT_EQ(n.I64(), INT64_MIN);
  n = n.Next();
  EXPECT_EQ(n.Type(), NodeFloat);
  EXPECT_EQ(n.F64(), 1.5);
  n = n.Next();
  // "-0" is an integer literal with a sign: a signed node of value 0, read
  // as 0 by integer targets and as -0.0 by float ones.
  EXPECT_EQ(n.Type(), NodeSint);
  EXPECT_EQ(n.I64(), 0);
  EXPECT_TRUE(std::signbit(NumberNodeF64(n.Type(), n.U64())));
  n = n.Next();
  EXPECT_EQ(n.Type(), NodeFloat);  // "-0.0" keeps its sign
  // The sign is tested with signbit because -0.0 == 0.0 holds, so an equality check would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit(n.F64()));
}

// Out-of-range numbers are sorted by the decimal exponent of their first non-zero digit,
// int_digits - lead + exp. For 1e-400 that is 1 - 0 - 400 = -399, so the value is zero; for 1e400
// it is 401, so ScanNumber reports kCodeFloatInf and ParseNumber keeps the text.
TEST(Parser, NumberEdges) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, "1e-400"));
  EXPECT_EQ(ctx.Root().Type(), NodeFloat);
  EXPECT_EQ(ctx.Root().F64(), 0.0);
  // Beyond the double range is valid JSON: the number keeps its text, and
  // a reader that needs the double refuses it.
  for (const char* text : {"1e400", "-123456789012345678901234567890e300"}) {
    const std::string list = std::string("[") + text + "]";
    ASSERT_FALSE(ParseInto(&ctx, list)) << text;
    const Node n = ctx.Root().Children();
    EXPECT_EQ(n.Type(), NodeRawNumber);
    EXPECT_EQ(n.Number(ctx), text);
    double d = 0;
    EXPECT_FALSE(n.AsF64(ctx, &d));
  }
  // Here the first non-zero digit comes after the point, so lead is positive and the sum 1 - lead
  // - 310 stays negative: another zero, not an infinity.
  ASSERT_FALSE(ParseInto(&ctx, "0.0000000000000000000001e-310"));
  EXPECT_EQ(ctx.Root().F64(), 0.0);
}

TEST(Parser, AccessorsOfNumbers) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, "[9223372036854775808,-5,2.5]"));
  Node big = ctx.Root().Children();
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  EXPECT_FALSE(big.AsI64(ctx, &i));  // above the largest signed value
  EXPECT_TRUE(big.AsU64(ctx, &u));
  EXPECT_EQ(u, 9223372036854775808ull);
  Node neg = big.Next();
  EXPECT_TRUE(neg.AsI64(ctx, &i));
  EXPECT_EQ(i, -5);
  // Neither conversion crosses kinds: a NodeSint is refused as unsigned, and below a NodeFloat is
  // refused as an integer instead of being truncated.
  EXPECT_FALSE(neg.AsU64(ctx, &u));
  Node f = neg.Next();
  EXPECT_FALSE(f.AsI64(ctx, &i));
  EXPECT_TRUE(f.AsF64(ctx, &d));
  EXPECT_EQ(d, 2.5);
  std::string text;
  EXPECT_TRUE(f.NonstrAsNumber(ctx, &text));
  EXPECT_EQ(text, "2.5");
  EXPECT_EQ(f.AsRaw(ctx), "2.5");
  EXPECT_EQ(ctx.Root().AsRaw(ctx), "[9223372036854775808,-5,2.5]");
}

TEST(Parser, RawNumbersOnlyForDynamicTargets) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, "[1,-2,3.5]", consts::UseNumber, kDynamic()));
  // The end mark is the node after the array's whole span; stepping with Next from the last
  // element lands exactly on it.
  for (Node n = ctx.Root().Children(); n.raw() != ctx.Root().Next().raw(); n = n.Next()) {
    EXPECT_EQ(n.Type(), NodeRawNumber);
  }
  EXPECT_EQ(ctx.Root().Children().Next().Number(ctx), "-2");
  int64_t i = 0;
  EXPECT_TRUE(ctx.Root().Children().Next().AsI64(ctx, &i));
  EXPECT_EQ(i, -2);
  // Same text and option with a typed target: isEface is off, so Parse clears UseNumber for the
  // run and the numbers are converted.
  ASSERT_FALSE(ParseInto(&ctx, "[1,-2,3.5]", consts::UseNumber, rt::TypeOf<std::vector<int>>()));
  EXPECT_EQ(ctx.Root().Children().Type(), NodeUint);
  EXPECT_EQ(ctx.Options(), consts::UseNumber);  // restored after the parse
}

TEST(Parser, ErrorCodesAndPositions) {
  struct Case {
    std::string text;
    std::string msg;
    int64_t pos;
  };
  // FailAt leaves cur one past the byte at fault, so FixError names that byte: in "[01.]" the
  // number ends after the 0 and the 1 at index 2 is where a separator was due. For an end of text
  // cur equals the text length, so the position is that of the last byte, as in "[1,2" with 4 - 1
  // = 3.
  const Case cases[] = {
      {"   ", "eof", 2},
      {"[1,2", "eof", 3},
      {"[1,]", "invalid chars", 3},
      {"{1:2}", "expect a json key", 1},
      {R"({"a" 1})", "expect a `:`", 5},
      {R"({"a":1 "b":2})", "expect a `,` or `}`", 7},
      {"[1 2]", "expect a `,` or `]`", 3},
      {"[tru]", "invalid literal(true/false/null)", 4},
      {"[-]", "invalid number", 2},
      {"[01.]", "expect a `,` or `]`", 2},
      {"[1.]", "invalid number", 3},
      {"[\"a\tb\"]", "control chars in string", 3},
      {R"(["\x"])", "invalid escaped chars in string", 3},
      {R"(["\u12G4"])", "invalid escaped unicodes", 6},
      {"\"abc", "eof", 3},
  };
  for (const Case& c : cases) {
    Context ctx;
    kit::Error err = ParseInto(&ctx, c.text);
    const errors::SyntaxError* se = Syntax(err);
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->Msg, c.msg) << c.text;
    EXPECT_EQ(se->Pos, c.pos) << c.text;
    EXPECT_EQ(se->Src, c.text);
  }
}

// Open compares the depth before adding a level: the 4096th bracket sees 4095 and passes, the
// 4097th sees 4096 and fails.
TEST(Parser, DepthLimit) {
  Context ctx;
  std::string ok = std::string(4096, '[') + std::string(4096, ']');
  EXPECT_FALSE(ParseInto(&ctx, ok));
  EXPECT_EQ(ctx.parser()->nbuf.stat.max_depth, 4096u);
  std::string deep = std::string(4097, '[') + std::string(4097, ']');
  kit::Error err = ParseInto(&ctx, deep);
  ASSERT_NE(Syntax(err), nullptr);
  EXPECT_EQ(Syntax(err)->Msg, "json is exceeded max depth 4096, cause stack overflow");
}

TEST(Parser, LargeDocumentRetriesWithALargerNodeArray) {
  // 100,000 elements: more nodes than the pooled array holds.
  std::string text = "[";
  // Even elements take three nodes (object, key, number) and odd ones a single node, so the total
  // is 1 + 150000 + 50000 = 200001. The text has 600001 bytes, and the retry array of size / 2 + 2
  // = 300002 nodes holds them all.
  for (int i = 0; i < 100000; i++) {
    if (i > 0) text += ',';
    text += i % 2 == 0 ? "{\"k\":1}" : "\"s\"";
  }
  text += "]";
  {
    Context ctx;
    ASSERT_FALSE(ParseInto(&ctx, text));
    EXPECT_GT(ctx.parser()->NodesWritten(), kDefaultNodes);
    EXPECT_GT(ctx.parser()->NodeCapacity(), kDefaultNodes);
    EXPECT_EQ(ctx.Root().Len(), 100000u);
    EXPECT_EQ(ctx.Root().Span(), 1u + 50000 * 3 + 50000);
    // The last element is intact after the resumed parse.
    Node n = ctx.Root().Children();
    for (int i = 0; i < 99999; i++) n = n.Next();
    EXPECT_EQ(n.StringRef(ctx), "s");
    EXPECT_EQ(n.Next().raw(), ctx.Root().Next().raw());
  }
  // The pooled parser is back to its usual array.
  Context small;
  // Free swaps the backup array back in before the parser is pooled, and New takes the most
  // recently returned parser first.
  ASSERT_FALSE(ParseInto(&small, "[1]"));
  EXPECT_EQ(small.parser()->NodeCapacity(), kDefaultNodes);
}

// Resuming works because Run tests Full before it raises the parent's count or consumes a byte of
// the value or key. In the other order the resumed pass would count that element or key twice.
TEST(Parser, ResumesAtEveryKindOfNodeWhenTheArrayFills) {
  // Drive the routine with a tiny node array: each stop must resume
  // without losing or duplicating a node.
  const std::string text = R"({"a":[1,{"b":"c\n"}],"d":[],"e":{},"f":-2.5e3,"g":[[true,false,null]]})";
  Context whole;
  ASSERT_FALSE(ParseInto(&whole, text));
  const size_t count = whole.parser()->NodesWritten();
  for (size_t cap = 1; cap < count; cap++) {
    Parser* p = nullptr;
    ASSERT_FALSE(Parser::New(text, 0, 0, &p));
    // New has already set nend from the full-sized array, so nend must be lowered along with it;
    // Full looks only at nend, and Put would write past the shortened array.
    p->nodes.assign(cap, RawNode{});
    p->nbuf.nend = cap;
    int code = ParseWithPadding(p);
    ASSERT_EQ(code, kCodeNodesFull) << cap;
    EXPECT_EQ(p->NodesWritten(), cap);
    NodeStore larger(text.size() / 2 + 2);
    // Nodes of containers still open must be carried over, since Close fills in their span later.
    // It finds them by index through parents, so moving to other storage does no harm.
    std::copy(p->nodes.begin(), p->nodes.end(), larger.begin());
    p->nodes.swap(larger);
    p->nbuf.nend = p->nodes.size();
    ASSERT_EQ(ParseWithPadding(p), kCodeOK) << cap;
    ASSERT_EQ(p->NodesWritten(), count);
    // The two words hold type, position, counts and spans, so comparing them covers the whole
    // node.
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(p->nodes[i].typ, whole.parser()->nodes[i].typ) << cap << " node " << i;
      EXPECT_EQ(p->nodes[i].val, whole.parser()->nodes[i].val) << cap << " node " << i;
    }
    // Free restores only from backup, which is empty here. Without this line the pool would hand
    // the small replacement array to a later parse.
    p->nodes.assign(kDefaultNodes, RawNode{});
    p->Free();
  }
}

// Positions occupy the upper 32 bits of typ, so 0xFFFFFFFF is the last accepted size. The check
// takes a number, which lets the limit be tested without allocating such a text.
TEST(Parser, TextSizeLimitForPositions) {
  EXPECT_FALSE(CheckTextSize(0));
  EXPECT_FALSE(CheckTextSize(0xFFFFFFFFull));
  kit::Error err = CheckTextSize(0x100000000ull);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("too large"), std::string::npos);
}

TEST(Parser, ValidateStringCorrectsACopy) {
  // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
  // the \xff escape.
  const std::string text =
      "[\"a\xff"
      "b\"]";
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, text, consts::ValidateString));
  EXPECT_TRUE(ctx.Utf8Inv());
  // Json now refers to the corrected copy, where the one bad byte has become three, so node
  // positions count in that copy and not in the input.
  EXPECT_EQ(ctx.Json(),
            "[\"a\xef\xbf\xbd"
            "b\"]");
  std::string s;
  ASSERT_TRUE(ctx.Root().Children().AsStr(ctx, &s));
  EXPECT_EQ(s,
            "a\xef\xbf\xbd"
            "b");
  // Without the option the bytes pass through unchanged.
  ASSERT_FALSE(ParseInto(&ctx, text));
  EXPECT_FALSE(ctx.Utf8Inv());
  ASSERT_TRUE(ctx.Root().Children().AsStr(ctx, &s));
  EXPECT_EQ(s,
            "a\xff"
            "b");
}

TEST(Parser, StartPositionAndBadStart) {
  Context ctx;
  ASSERT_FALSE(ctx.Parse("xx [1]", 3, 0, nullptr));
  EXPECT_EQ(ctx.Root().Type(), NodeArray);
  EXPECT_EQ(ctx.Root().Position(), 0);  // relative to the start position
  // A start equal to the text size would still pass the check in New; 4 is the first value beyond
  // this 3-byte text.
  EXPECT_TRUE(ctx.Parse("[1]", 4, 0, nullptr));
  EXPECT_TRUE(ctx.Parse("[1]", -1, 0, nullptr));
}

TEST(Scanners, NumberText) {
  int64_t end = 0;
  EXPECT_FALSE(SkipNumberFast("12.5e3 ]", 0, &end));
  EXPECT_EQ(end, 6);
  EXPECT_FALSE(SkipNumberFast("-1", 0, &end));
  EXPECT_EQ(end, 2);
  kit::Error err = SkipNumberFast("12x", 0, &end);
  ASSERT_NE(Syntax(err), nullptr);
  EXPECT_EQ(Syntax(err)->Pos, 2);
  EXPECT_EQ(Syntax(err)->Msg, "invalid number");
  EXPECT_FALSE(ValidNumberFast("1.5"));
  EXPECT_TRUE(ValidNumberFast(""));
  // White space ends a number for SkipNumberFast but is an error for ValidNumberFast, which takes
  // the whole text.
  EXPECT_TRUE(ValidNumberFast("1 "));
  EXPECT_TRUE(ValidNumberFast("abc"));
}

TEST(Scanners, StringOptionReaders) {
  Context ctx;
  ASSERT_FALSE(ParseInto(&ctx, R"(["123","null","1.5","true","\"q\\n\"","-7","x"])"));
  Node n = ctx.Root().Children();
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
  EXPECT_TRUE(n.ParseI64(ctx, &i));
  EXPECT_EQ(i, 123);
  EXPECT_TRUE(n.ParseNumber(ctx, &s));
  EXPECT_EQ(s, "123");
  n = n.Next();  // "null"
  // A non-zero start value shows that reading "null" writes 0 and does not leave the target alone.
  i = 5;
  EXPECT_TRUE(n.ParseI64(ctx, &i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(n.ParseBool(ctx, &b));
  EXPECT_FALSE(b);
  n = n.Next();  // "1.5"
  EXPECT_TRUE(n.ParseF64(ctx, &d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(n.ParseI64(ctx, &i));
  n = n.Next();  // "true"
  EXPECT_TRUE(n.ParseBool(ctx, &b));
  EXPECT_TRUE(b);
  n = n.Next();  // "\"q\\n\""
  // The content is unescaped twice: the parse turns it into a quoted string that still holds a
  // backslash and n, and ParseString unquotes that into a line feed.
  EXPECT_TRUE(n.ParseString(ctx, &s));
  EXPECT_EQ(s, "q\n");
  n = n.Next();  // "-7"
  EXPECT_FALSE(n.ParseU64(ctx, &u));
  n = n.Next();  // "x"
  EXPECT_FALSE(n.ParseString(ctx, &s));
  EXPECT_FALSE(n.ParseBool(ctx, &b));
  EXPECT_FALSE(n.ParseNumber(ctx, &s));
}

// ---------------------------------------------------------------------------
// The conformance corpus: y_ accepted, n_ rejected, i_ either way without a
// crash. A document is accepted when one value parses and only white space
// follows it.

bool Accepts(const std::string& text, consts::Options opts) {
  Context ctx;
  if (kit::Error err = ctx.Parse(text, 0, opts, rt::TypeOf<brisa::Value>())) return false;
  std::string_view json = ctx.Json();
  // The parser stops right after the root value, so trailing garbage has to be looked for here,
  // from Pos to the end.
  for (size_t i = static_cast<size_t>(ctx.parser()->Pos()); i < json.size(); i++) {
    const char c = json[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  // Every accepted document also converts into a dynamic value, but for
  // numbers beyond the double range, which a double cannot hold.
  brisa::Value v;
  Node root = ctx.Root();
  if (kit::Error err = AsEface(ctx, &root, &v)) {
    const errors::SyntaxError* se = Syntax(err);
    EXPECT_EQ(se != nullptr ? se->Msg : err.Message(), "float infinity") << text;
  }
  // AsEface moves the cursor it is given; it must end just past the root's span, also when the
  // conversion reported "float infinity".
  EXPECT_EQ(root, ctx.Root().Next());
  return true;
}

TEST(Corpus, ConformanceFiles) {
  const std::vector<testdata::CorpusFile> files = testdata::ReadCorpus();
  ASSERT_FALSE(files.empty()) << testdata::CorpusDir();
  int y = 0, n = 0, i = 0;
  for (const testdata::CorpusFile& f : files) {
    const std::string& name = f.name;
    const std::string& text = f.text;
    // Each file runs under three option sets and must get the same verdict in all; for i_ files
    // the verdict is not compared.
    for (consts::Options opts : {consts::Options{0}, consts::CompatOptions, consts::UseNumber}) {
      const bool ok = Accepts(text, opts);
      if (name.rfind("y_", 0) == 0) {
        EXPECT_TRUE(ok) << name << " opts " << opts;
      } else if (name.rfind("n_", 0) == 0) {
        EXPECT_FALSE(ok) << name << " opts " << opts;
      }
    }
    y += name.rfind("y_", 0) == 0;
    n += name.rfind("n_", 0) == 0;
    i += name.rfind("i_", 0) == 0;
  }
  // Lower bounds on each group keep the test from passing on a corpus that is mostly absent or
  // misnamed.
  EXPECT_GT(y, 50);
  EXPECT_GT(n, 100);
  EXPECT_GT(i, 10);
}

}  // namespace
}  // namespace brisa::optdec
