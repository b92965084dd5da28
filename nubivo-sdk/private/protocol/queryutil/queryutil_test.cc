/*
 * Flattens small described records and compares the complete parameter set with the expected one,
 * so an extra key fails a test just as a missing one does. Input gathers one field for each tag or
 * type rule under test, and a test fills in just the fields it needs. Flatten runs Parse and drops
 * the random token; the tests of the token and of refused input call Parse themselves.
 */
#include "nubivo-sdk/private/protocol/queryutil/queryutil.h"

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "typeconv/time.h"
#include "brisa/describe.h"

namespace queryutil {
namespace {

// The element type of Input::Tags; either part may be absent and then adds no parameter.
struct Tag {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
};
BRISA_DESCRIBE_BEGIN(Tag, "queryutil.Tag")
  BRISA_FIELD(Key, R"(type:"string")")
  BRISA_FIELD(Value, R"(type:"string")")
BRISA_DESCRIBE_END()

struct Inner {
  // Has the special name on purpose: below the top level it must not be given a token.
  std::optional<std::string> ClientToken;
  std::optional<int32_t> Count;
};
BRISA_DESCRIBE_BEGIN(Inner, "queryutil.Inner")
  BRISA_FIELD(ClientToken, R"(type:"string")")
  BRISA_FIELD(Count, R"(type:"integer")")
BRISA_DESCRIBE_END()

struct Input {
  int hidden = 7;  // not exported
  std::optional<std::string> ClientToken;
  std::optional<std::string> RoleTrn;
  std::optional<std::string> RoleSessionName;
  // A plain vector, unlike the optional Names below, so it is missing until it has storage.
  std::vector<Tag> Tags;
  std::optional<std::vector<std::string>> Names;
  std::optional<std::map<std::string, std::string>> Labels;
  std::optional<std::map<std::string, std::string>> Flat;
  // Unordered on purpose, to show that the walk sorts the keys itself.
  std::optional<std::unordered_map<std::string, int64_t>> Renamed;
  std::optional<double> F64;
  std::optional<float> F32;
  std::optional<int64_t> Negative;
  std::optional<bool> Enabled;
  std::optional<std::vector<uint8_t>> Blob;
  std::optional<typeconv::Time> Start;
  std::optional<typeconv::Time> End;
  std::optional<typeconv::Time> Mailed;
  std::optional<std::string> Skipped;
  // Carries both locationNameList and locationName along with flattened, to show which name wins.
  std::optional<std::string> Named;
  std::shared_ptr<Inner> Nested;
};
BRISA_DESCRIBE_BEGIN(Input, "queryutil.Input")
  BRISA_PRIVATE_FIELD(hidden)
  BRISA_FIELD(ClientToken, R"(type:"string")")
  BRISA_FIELD(RoleTrn, R"(type:"string")")
  BRISA_FIELD(RoleSessionName, R"(type:"string")")
  BRISA_FIELD(Tags, R"(type:"list")")
  BRISA_FIELD(Names, R"(type:"list")")
  BRISA_FIELD(Labels, "")
  BRISA_FIELD(Flat, R"(flattened:"true" locationNameKey:"Name" locationNameValue:"Val")")
  BRISA_FIELD(Renamed, R"(locationName:"Other")")
  BRISA_FIELD(F64, R"(type:"double")")
  BRISA_FIELD(F32, R"(type:"float")")
  BRISA_FIELD(Negative, R"(type:"long")")
  BRISA_FIELD(Enabled, R"(type:"boolean")")
  BRISA_FIELD(Blob, R"(type:"blob")")
  BRISA_FIELD(Start, R"(type:"timestamp")")
  BRISA_FIELD(End, R"(type:"timestamp" timestampFormat:"unixTimestamp")")
  BRISA_FIELD(Mailed, R"(type:"timestamp" timestampFormat:"rfc822")")
  BRISA_FIELD(Skipped, R"(ignore:"true")")
  BRISA_FIELD(Named, R"(flattened:"true" locationNameList:"ListName" locationName:"Loc")")
  BRISA_FIELD(Nested, "")
BRISA_DESCRIBE_END()

struct Unsigned {
  // An unsigned type, which the walk refuses.
  std::optional<uint32_t> Count;
};
BRISA_DESCRIBE_BEGIN(Unsigned, "queryutil.Unsigned")
  BRISA_FIELD(Count, "")
BRISA_DESCRIBE_END()

struct ListOfMaps {
  // The maps are list elements and so have no tag of their own; they get the default entry names.
  std::vector<std::map<std::string, std::string>> Items;
};
BRISA_DESCRIBE_BEGIN(ListOfMaps, "queryutil.ListOfMaps")
  BRISA_FIELD(Items, "")
BRISA_DESCRIBE_END()

base::Values Flatten(Input& in) {
  // Takes a mutable reference because Shape keeps a non-const address; Parse itself only reads the
  // record.
  base::Values v;
  kit::Error err = Parse(v, protocol::Shape::Of(&in));
  EXPECT_FALSE(err) << err.Message();
  v.erase("ClientToken");  // a fresh token every time; checked on its own
  return v;
}

// The second tag has no Value, so no Tags.2.Value appears. The encoded text also shows that the
// parameters come out sorted by name and that ":" and "/" are escaped.
TEST(QueryutilTest, ListsAndStructuresInKeyOrder) {
  Input in;
  in.RoleTrn = "trn:iam::1:role/r";
  in.RoleSessionName = "s";
  in.Tags = {{"k1", "v1"}, {"k2", std::nullopt}};
  base::Values v = Flatten(in);
  base::Values want = {{"RoleSessionName", {"s"}},
                       {"RoleTrn", {"trn:iam::1:role/r"}},
                       {"Tags.1.Key", {"k1"}},
                       {"Tags.1.Value", {"v1"}},
                       {"Tags.2.Key", {"k2"}}};
  EXPECT_EQ(v, want);
  EXPECT_EQ(base::EncodeQuery(v),
            "RoleSessionName=s&RoleTrn=trn%3Aiam%3A%3A1%3Arole%2Fr&Tags.1.Key=k1&Tags.1.Value=v1&Tags.2.Key=k2");
}

TEST(QueryutilTest, EmptyAndMissingContainers) {
  Input in;
  EXPECT_TRUE(Flatten(in).empty()) << "default record adds nothing but the token";
  // Held by optionals, these two are present although empty, so each sends its key with one empty
  // value.
  in.Names.emplace();
  in.Labels.emplace();
  in.Tags.reserve(1);  // storage but no elements: a present empty list
  base::Values want = {{"Labels", {""}}, {"Names", {""}}, {"Tags", {""}}};
  EXPECT_EQ(Flatten(in), want);
}

TEST(QueryutilTest, Maps) {
  Input in;
  // Three ways of naming entries: the defaults, a flattened map with its own part names, and a
  // renamed field. The entries of the unordered map come out as w, y, z with the numbers 1 to 3,
  // whatever order it iterates in.
  in.Labels = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  in.Flat = std::map<std::string, std::string>{{"x", "9"}};
  in.Renamed = std::unordered_map<std::string, int64_t>{{"z", 3}, {"y", 4}, {"w", 5}};
  base::Values want = {
      {"Labels.entry.1.key", {"a"}},   {"Labels.entry.1.value", {"1"}}, {"Labels.entry.2.key", {"b"}},
      {"Labels.entry.2.value", {"2"}}, {"Flat.1.Name", {"x"}},          {"Flat.1.Val", {"9"}},
      {"Other.entry.1.key", {"w"}},    {"Other.entry.1.value", {"5"}},  {"Other.entry.2.key", {"y"}},
      {"Other.entry.2.value", {"4"}},  {"Other.entry.3.key", {"z"}},    {"Other.entry.3.value", {"3"}},
  };
  EXPECT_EQ(Flatten(in), want);

  // The element number comes before the entry level: the first pair of the first map is
  // Items.1.entry.1.
  ListOfMaps lm;
  lm.Items.push_back(std::map<std::string, std::string>{{"k", "v"}});
  base::Values v;
  ASSERT_FALSE(Parse(v, protocol::Shape::Of(&lm)));
  base::Values want_lm = {{"Items.1.entry.1.key", {"k"}}, {"Items.1.entry.1.value", {"v"}}};
  EXPECT_EQ(v, want_lm);
}

// Sets one field per case, so one parameter must remain. The negative number is -(2^53 + 1), which
// a double cannot hold, so a detour through floating point would change its last digit. The first
// time case has a zone other than UTC and must still print in UTC.
TEST(QueryutilTest, Scalars) {
  struct Case {
    const char* name;
    void (*set)(Input&);
    const char* key;
    const char* want;
  } cases[] = {
      {"float64 0.1", [](Input& i) { i.F64 = 0.1; }, "F64", "0.1"},
      {"float64 1e21 without exponent", [](Input& i) { i.F64 = 1e21; }, "F64", "1000000000000000000000"},
      {"float64 small", [](Input& i) { i.F64 = 1.5e-7; }, "F64", "0.00000015"},
      {"float32 0.1", [](Input& i) { i.F32 = 0.1f; }, "F32", "0.1"},
      {"negative", [](Input& i) { i.Negative = -9007199254740993; }, "Negative", "-9007199254740993"},
      {"bool", [](Input& i) { i.Enabled = false; }, "Enabled", "false"},
      {"bytes",
       [](Input& i) {
         // Four bytes leave one over after a group of three, so the text ends in two padding
         // characters.
         i.Blob = std::vector<uint8_t>{'h', 'i', '!', '?'};
       },
       "Blob", "aGkhPw=="},
      {"empty bytes", [](Input& i) { i.Blob.emplace().reserve(1); }, "Blob", ""},
      {"time iso8601 by default",
       [](Input& i) { i.Start = typeconv::Time::Unix(1709622489, 5000, typeconv::Zone::Fixed("X", 3600)); }, "Start",
       "2024-03-05T07:08:09Z"},
      {"time unix", [](Input& i) { i.End = typeconv::Time::Unix(1709622489, 0); }, "End", "1709622489"},
      {"time rfc822", [](Input& i) { i.Mailed = typeconv::Time::Unix(1709622489, 0); }, "Mailed",
       "Tue, 05 Mar 2024 07:08:09 GMT"},
      {"flattened list name wins", [](Input& i) { i.Named = "n"; }, "ListName", "n"},
      {"nested record",
       [](Input& i) {
         // The absent nested ClientToken must add nothing, which leaves Nested.Count as the single
         // parameter.
         i.Nested = std::make_shared<Inner>(Inner{std::nullopt, 3});
       },
       "Nested.Count", "3"},
  };
  for (const auto& c : cases) {
    Input in;
    c.set(in);
    base::Values v = Flatten(in);
    // Checked with ASSERT because begin() below must not be dereferenced on an empty result.
    ASSERT_EQ(v.size(), 1u) << c.name;
    EXPECT_EQ(v.begin()->first, c.key) << c.name;
    EXPECT_EQ(v.begin()->second, std::vector<std::string>{c.want}) << c.name;
  }
}

// Both fields hold values here, so an empty result proves that they were skipped and not merely
// absent.
TEST(QueryutilTest, IgnoredAndPrivateFieldsStayOut) {
  Input in;
  in.Skipped = "x";
  in.hidden = 1;
  EXPECT_TRUE(Flatten(in).empty());
}

TEST(QueryutilTest, ClientTokenOnlyAtTopLevel) {
  Input in;
  // The nested record leaves its own ClientToken empty, so both levels are tested in one walk.
  in.Nested = std::make_shared<Inner>();
  base::Values v;
  ASSERT_FALSE(Parse(v, protocol::Shape::Of(&in)));
  ASSERT_EQ(v.count("ClientToken"), 1u);
  EXPECT_TRUE(std::regex_match(v["ClientToken"][0],
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_FALSE(in.ClientToken.has_value()) << "the caller's record is not changed";
  EXPECT_EQ(v.count("Nested.ClientToken"), 0u);

  // A token set by the caller goes out as it is and is not replaced.
  in.ClientToken = "mine";
  v.clear();
  ASSERT_FALSE(Parse(v, protocol::Shape::Of(&in)));
  EXPECT_EQ(v["ClientToken"], std::vector<std::string>{"mine"});
}

// The value sits in an optional; the message names the type inside it, uint32, because optionals
// are unwrapped before the refusal.
TEST(QueryutilTest, UnsignedIntegersAreRefused) {
  Unsigned u;
  u.Count = 5;
  base::Values v;
  kit::Error err = Parse(v, protocol::Shape::Of(&u));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported value for param Count: 5 (uint32)");
}

}  // namespace
}  // namespace queryutil
