/*
 * Checks the label list's edits, reads and text forms. Edits run from one table, where each case
 * applies an operation to an input list and compares the exact resulting sequence, so order
 * matters as much as content. The JSON and YAML tests cover both directions and also confirm that
 * rejected input leaves the target list untouched. kit::Error converts to true when it holds an
 * error, hence the ASSERT_FALSE around calls that must succeed.
 */
#include "lib/promutils/labels.h"

#include <gtest/gtest.h>

#include "lib/fasttime/fasttime_test_util.h"

namespace promutils {
namespace {

// Takes the pairs exactly as given, without sorting or removing repeats, so cases can start from
// unsorted lists.
Labels L(std::vector<prompbmarshal::Label> v) {
  Labels l;
  l.Labels = std::move(v);
  return l;
}

TEST(LabelsTest, EditsByTable) {
  struct Case {
    std::string name;
    Labels in;
    std::function<void(Labels&)> op;
    Labels want;
  } cases[] = {
      {"Set replaces the first", L({{"a", "1"}, {"a", "2"}}), [](Labels& l) { l.Set("a", "x"); },
       L({{"a", "x"}, {"a", "2"}})},
      {"Set appends", L({{"a", "1"}}), [](Labels& l) { l.Set("b", "2"); }, L({{"a", "1"}, {"b", "2"}})},
      {"Set with an empty value", L({{"a", "1"}}), [](Labels& l) { l.Set("a", ""); }, L({{"a", "1"}})},
      {"Set with an empty name", L({}), [](Labels& l) { l.Set("", "v"); }, L({})},
      {"Add keeps repeats", L({{"a", "1"}}), [](Labels& l) { l.Add("a", "1"); }, L({{"a", "1"}, {"a", "1"}})},
      {"RemoveDuplicates keeps the last", L({{"b", "1"}, {"a", "1"}, {"b", "2"}}),
       [](Labels& l) { l.RemoveDuplicates(); }, L({{"a", "1"}, {"b", "2"}})},
      {"RemoveDuplicates without repeats", L({{"b", "1"}, {"a", "1"}}), [](Labels& l) { l.RemoveDuplicates(); },
       L({{"a", "1"}, {"b", "1"}})},
      {"RemoveDuplicates of one", L({{"b", "1"}}), [](Labels& l) { l.RemoveDuplicates(); }, L({{"b", "1"}})},
      {"RemoveDuplicates of three equal", L({{"x", "1"}, {"x", "2"}, {"x", "3"}}),
       [](Labels& l) { l.RemoveDuplicates(); }, L({{"x", "3"}})},
      {"RemoveMetaLabels", L({{"__meta_x", "1"}, {"__address__", "h"}, {"job", "j"}}),
       [](Labels& l) { l.RemoveMetaLabels(); }, L({{"__address__", "h"}, {"job", "j"}})},
      {"RemoveLabelsWithDoubleUnderscorePrefix", L({{"__meta_x", "1"}, {"__address__", "h"}, {"job", "j"}}),
       [](Labels& l) { l.RemoveLabelsWithDoubleUnderscorePrefix(); }, L({{"job", "j"}})},
      {"SortStable keeps equal names in order", L({{"b", "1"}, {"a", "1"}, {"a", "0"}}),
       [](Labels& l) { l.SortStable(); }, L({{"a", "1"}, {"a", "0"}, {"b", "1"}})},
      {"AddFrom an absent list", L({{"a", "1"}}), [](Labels& l) { l.AddFrom(nullptr); }, L({{"a", "1"}})},
      {"InitFromMap sorts", L({{"q", "q"}}),
       [](Labels& l) {
         // The earlier entry q must be gone afterwards: the list is replaced, not extended.
         l.InitFromMap({{"z", "1"}, {"a", "2"}});
       },
       L({{"a", "2"}, {"z", "1"}})},
  };
  for (Case& c : cases) {
    // The operation changes the case's own input, which is why the loop takes cases by non-const
    // reference.
    c.op(c.in);
    EXPECT_EQ(c.in.Labels, c.want.Labels) << c.name;
  }
}

TEST(LabelsTest, ReadsAndTextForms) {
  Labels l = L({{"a", "b"}, {"c", "d"}});
  EXPECT_EQ(l.String(), "{a=\"b\",c=\"d\"}");
  EXPECT_EQ(l.String().size(), 13u);
  // The quotes, the backslash and the newline in the value each come out as a two-character
  // escape.
  EXPECT_EQ(L({{"q", "say \"hi\"\\\n"}}).String(), R"({q="say \"hi\"\\\n"})");
  Labels jobs = L({{"job", "first"}, {"job", "second"}});
  // The two reads disagree on purpose for a repeated name: Get stops at the first label, while
  // ToMap lets the last overwrite it.
  EXPECT_EQ(jobs.Get("job"), "first");
  EXPECT_EQ(jobs.ToMap().at("job"), "second");
  EXPECT_EQ(jobs.Get("none"), "");
  // A null list reads the same as an empty one in the three free functions.
  EXPECT_EQ(Len(nullptr), 0u);
  EXPECT_EQ(String(nullptr), "{}");
  EXPECT_EQ(*MarshalJSON(nullptr), "{}");
  EXPECT_EQ(Labels().String(), "{}");
  EXPECT_EQ(*Labels().MarshalJSON(), "{}");
}

TEST(LabelsTest, JsonAndYaml) {
  // The bytes spell U+2028 and U+2029, which the JSON writer escapes, as it does <, > and &. The
  // repeated z shows that only the last value is written.
  Labels l = L({{"z", "<a&b>"}, {"a", "\xe2\x80\xa8\xe2\x80\xa9"}, {"z", "last"}});
  EXPECT_EQ(*l.MarshalJSON(), R"({"a":"\u2028\u2029","z":"last"})");
  EXPECT_EQ(*L({{"h", "<a&b>"}}).MarshalJSON(), R"({"h":"\u003ca\u0026b\u003e"})");

  Labels back;
  ASSERT_FALSE(back.UnmarshalJSON(R"({"z":"1","a":"2"})"));
  EXPECT_EQ(back.Labels, L({{"a", "2"}, {"z", "1"}}).Labels);
  // In turn: not an object, a value that is not a string, truncated text and empty text.
  for (std::string_view bad : {"[1]", R"({"a":1})", "{", ""}) {
    Labels keep = L({{"k", "v"}});
    EXPECT_TRUE(keep.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(keep.Labels, L({{"k", "v"}}).Labels) << bad;
  }

  YAML::Emitter out;
  out << l.MarshalYAML();
  EXPECT_TRUE(std::string(out.c_str()).starts_with("a: ")) << "keys in byte order";
  Labels round;
  ASSERT_FALSE(round.UnmarshalYAML(YAML::Load(out.c_str())));
  // Compared as maps, since l holds three labels with z twice while the list read back has only
  // two.
  EXPECT_EQ(round.ToMap(), l.ToMap());
  Labels y;
  ASSERT_FALSE(y.UnmarshalYAML(YAML::Load("job: j\n__address__: h\n")));
  EXPECT_EQ(y.Labels, L({{"__address__", "h"}, {"job", "j"}}).Labels);
  EXPECT_TRUE(y.UnmarshalYAML(YAML::Load("- a\n")));
  EXPECT_TRUE(y.UnmarshalYAML(YAML::Load("a: [1]\n")));
  // Both failed reads, a sequence and a mapping with a sequence as value, left the two earlier
  // labels in place.
  EXPECT_EQ(y.Len(), 2u);
}

TEST(LabelsTest, InternStringsKeepsValues) {
  fasttime::TestClock();
  Labels l = L({{"job", "j"}, {"instance", "h:80"}});
  l.InternStrings();
  // Interning may change where the strings are stored, but not their content or order.
  EXPECT_EQ(l.Labels, L({{"job", "j"}, {"instance", "h:80"}}).Labels);
}

}  // namespace
}  // namespace promutils
