/*
 * Tests the in-memory decoder front end: decoding into records and generic values, position
 * tracking across several values, option bits, error reports and the choice of back end. Most
 * tests decode through the back end the process selected, so they check behaviour that either one
 * must give. Errors are examined by casting to their concrete type, then comparing position, code
 * or source text.
 */
#include "brisa/internal/decoder/api/decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brisa/internal/rt/describe.h"

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/value.h"

namespace brisa::api {
namespace {

// A record with one field for each kind of destination tried here: string, integer, list, map and
// optional.
struct Item {
  std::string Name;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Sizes;
  std::optional<bool> On;
};
BRISA_DESCRIBE_BEGIN(Item, "api.Item")
  BRISA_FIELD(Name, R"(json:"name")")
  BRISA_FIELD(Count, R"(json:"count,omitempty")")
  BRISA_FIELD(Tags, R"(json:"tags")")
  BRISA_FIELD(Sizes, R"(json:"sizes")")
  BRISA_FIELD(On, R"(json:"on")")
BRISA_DESCRIBE_END()

TEST(Decoder, TypedRecords) {
  Decoder d(R"({"name":"a\u00e9","count":3,"tags":["x","y"],"sizes":{"k":1},"on":true,"other":1} [])");
  Item it;
  ASSERT_FALSE(d.DecodeInto(&it));
  EXPECT_EQ(it.Name, "a\xc3\xa9");
  EXPECT_EQ(it.Count, 3);
  EXPECT_EQ(it.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(it.Sizes.at("k"), 1);
  EXPECT_EQ(it.On, std::optional<bool>(true));
  // The list after it is the wrong kind for a record.
  kit::Error e = d.DecodeInto(&it);
  EXPECT_NE(kit::As<errors::MismatchTypeError>(e), nullptr) << e.Message();

  Decoder strict(R"({"name":"a","other":1})");
  strict.DisallowUnknownFields();
  Item it2;
  e = strict.DecodeInto(&it2);
  EXPECT_EQ(e.Message(), "json: unknown field \"other\"");
}

TEST(Decoder, TrailingTextAfterTheValue) {
  struct Case {
    std::string_view text;
    int64_t bad_pos;  // -1: no error
  };
  // In "{} x" the value ends at 2 and the space is skipped, so the bad byte is at 3. In "[1]]" the
  // extra bracket directly follows the value, also at 3.
  for (const Case& c :
       std::initializer_list<Case>{{"{}  \n", -1}, {" {}\t\r\n", -1}, {"{} x", 3}, {"[1]]", 3}, {"1 2", 2}}) {
    Decoder d(c.text);
    Value v;
    ASSERT_FALSE(d.DecodeInto(&v)) << c.text;
    kit::Error e = d.CheckTrailings();
    if (c.bad_pos < 0) {
      EXPECT_FALSE(e) << c.text;
      continue;
    }
    const auto* se = kit::As<errors::SyntaxError>(e);
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->Pos, c.bad_pos) << c.text;
    EXPECT_EQ(se->Code, types::kErrInvalidChar);
    EXPECT_EQ(se->Src, c.text);
  }
}

TEST(Decoder, DecodesValuesOneAfterAnother) {
  Decoder d("[1] {\"a\":\"b\"}  true");
  Value a, b, c;
  ASSERT_FALSE(d.DecodeInto(&a));
  // The position stops right after the value; the space before the next one is left for the next
  // decode.
  EXPECT_EQ(d.Pos(), 3);
  ASSERT_FALSE(d.DecodeInto(&b));
  ASSERT_FALSE(d.DecodeInto(&c));
  EXPECT_EQ(b.Find("a")->if_string()[0], "b");
  EXPECT_EQ(c, Value(true));
  EXPECT_FALSE(d.CheckTrailings());
  // Reset replaces the text and returns to position 0, so the same decoder can be used again.
  d.Reset("false");
  EXPECT_EQ(d.Pos(), 0);
  ASSERT_FALSE(d.DecodeInto(&c));
  EXPECT_EQ(c, Value(false));
}

TEST(Decoder, OptionBits) {
  Decoder d;
  d.UseInt64();
  EXPECT_EQ(d.Options(), consts::UseInt64);
  d.UseNumber();
  // Each number mode clears the other, so the two setters never leave both bits on.
  EXPECT_EQ(d.Options(), consts::UseNumber);
  d.UseInt64();
  EXPECT_EQ(d.Options(), consts::UseInt64);
  d.UseUnicodeErrors();
  d.DisallowUnknownFields();
  d.CopyString();
  d.ValidateString();
  // The five options in force; the bit of UseNumber is absent because the last UseInt64 cleared
  // it.
  EXPECT_EQ(d.Options(), 0x3dU);
  EXPECT_FALSE(d.SetOptions(consts::CompatOptions));
  // SetOptions replaces the whole set, so bits turned on earlier do not survive.
  EXPECT_EQ(d.Options(), 0x30U);
}

// Asking for both number modes is refused with a clear error instead of
// stopping the process.
TEST(Decoder, BothNumberModesIsAMisuse) {
  Decoder d("1");
  kit::Error e = d.SetOptions(consts::UseInt64 | consts::UseNumber);
  EXPECT_EQ(e.Message(), kBothNumberModes);
  Value v;
  EXPECT_EQ(d.DecodeInto(&v).Message(), kBothNumberModes);
  // The refusal happens before the back end is called, so the value is still there to decode once
  // valid bits are set.
  EXPECT_EQ(d.Pos(), 0);
  EXPECT_FALSE(d.SetOptions(consts::UseInt64));
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(v, Value(int64_t{1}));
}

TEST(Decoder, InvalidTargets) {
  Decoder d("{}");
  // No type at all gives the plain nil message, while a typed null pointer below also names its
  // pointer type.
  kit::Error e = d.Decode(Target{});
  ASSERT_NE(kit::As<errors::InvalidUnmarshalError>(e), nullptr);
  EXPECT_EQ(e.Message(), "json: Unmarshal(nil)");
  e = d.DecodeInto(static_cast<Value*>(nullptr));
  ASSERT_NE(kit::As<errors::InvalidUnmarshalError>(e), nullptr);
  EXPECT_NE(e.Message().find("json: Unmarshal(nil *"), std::string::npos) << e.Message();
  EXPECT_EQ(d.Pos(), 0);
}

TEST(Decoder, InvalidUtf8IsCorrectedUnderValidateString) {
  // Held in a named string because the decoder only borrows its text.
  const std::string text = "{\"k\":\"a\xff\"} x";
  Decoder d(text);
  d.ValidateString();
  Value v;
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(*v.Find("k")->if_string(), "a\xEF\xBF\xBD");
  // Positions now refer to the corrected text.
  EXPECT_EQ(d.Text(), "{\"k\":\"a\xEF\xBF\xBD\"} x");
  kit::Error e = d.CheckTrailings();
  const auto* se = kit::As<errors::SyntaxError>(e);
  ASSERT_NE(se, nullptr);
  // The invalid byte became three, which moves the x from offset 11 to 13.
  EXPECT_EQ(se->Pos, 13);
}

TEST(Decoder, SyntaxErrorsPointIntoTheText) {
  Decoder d("[1, 2,]");
  Value v;
  kit::Error e = d.DecodeInto(&v);
  const auto* se = kit::As<errors::SyntaxError>(e);
  ASSERT_NE(se, nullptr);
  // The error carries the whole text, not just the part around the trailing comma.
  EXPECT_EQ(se->Src, "[1, 2,]");
}

// Readiness checks for the back ends offered below: an empty error means ready, the other reports
// that code memory was refused.
kit::Error Ready() { return {}; }
kit::Error NoCodeMemory() { return kit::Error::New("map 4096 bytes of code memory fail: Operation not permitted"); }

TEST(Decoder, BackEndIsChosenOnce) {
  // The machine-code decoder is offered from the start.
  EXPECT_STREQ(ChooseBackEnd(true).name, "optdec");
  // Holds where executable memory can be had; otherwise the choice would be "optdec".
  EXPECT_STREQ(ChooseBackEnd(false).name, "jit");
  const BackEnd& selected = Selected();
  // Compares addresses, so a second choice that merely looked equal would not pass.
  EXPECT_EQ(&Selected(), &selected);
  EXPECT_FALSE(Pretouch(rt::TypeOf<Value>()));

  // An offered machine-code decoder serves unless the switch says otherwise
  // or it cannot get executable memory; the process's choice stays.
  const BackEnd& opt = OptDecBackEnd();
  // The offered back end borrows the document-tree functions, so its name is what tells which one
  // was chosen.
  SetMachineCodeBackEnd(BackEnd{"jit", opt.decode, opt.pretouch, &Ready});
  EXPECT_STREQ(ChooseBackEnd(false).name, "jit");
  EXPECT_STREQ(ChooseBackEnd(true).name, "optdec");
  SetMachineCodeBackEnd(BackEnd{"jit", opt.decode, opt.pretouch, &NoCodeMemory});
  // The failed readiness check leads to the fallback although the switch did not ask for it.
  EXPECT_STREQ(ChooseBackEnd(false).name, "optdec");
  EXPECT_EQ(&Selected(), &selected);
}

}  // namespace
}  // namespace brisa::api
