/*
 * Exercises reading a configuration tree into C++ records and building trees back from records.
 * The structs at the top supply defaults, field tags and a validator; the tests parse short YAML
 * texts with MustParse, call Unpack on a record that already holds its defaults, and compare
 * fields or error texts. Unpack writes over a filled record, so much of what is checked is which
 * defaults survive. The NewConfigFromRecordTest cases go the other way, from records and maps to a
 * tree, and the round trip joins both directions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <optional>

#include "basis/cfgtype/bytesize.h"
#include "basis/config/config.h"
#include "brisa/value.h"
#include "common/line_terminator.h"
#include "common/metadata.h"
#include "testsupport/vars_env.h"

namespace unpacktest {

using namespace std::chrono_literals;

// Its defaults pass Validate, so a text that sets only the host still unpacks. Tests use it as a
// list element, an optional, an owned pointer and a top-level target.
struct Endpoint {
  std::string Host = "localhost";
  int64_t Port = 80;
  // Unpack reports this error as its own result, as ValidateFailurePropagates checks. Ports 1 and
  // 65535 pass; 0 and 70000 fail.
  kit::Error Validate() const {
    if (Port <= 0 || Port > 65535) return kit::Errorf("invalid port {}", Port);
    return {};
  }
};
BRISA_DESCRIBE_BEGIN(Endpoint, "unpacktest.Endpoint")
  BRISA_FIELD(Host, R"(config:"host")")
  BRISA_FIELD(Port, R"(config:"port")")
BRISA_DESCRIBE_END()

struct Log {
  // The Durations test relies on this value: after a failed read the field must still be 5min.
  kit::Duration CloseInactive{5min};
  kit::Duration ScanFrequency{10s};
  // Three defaults let the list tests use a shorter and a longer list and see which positions keep
  // their old value.
  std::vector<std::string> Paths{"a", "b", "c"};
};
BRISA_DESCRIBE_BEGIN(Log, "unpacktest.Log")
  BRISA_FIELD(CloseInactive, R"(config:"close_inactive")")
  BRISA_FIELD(ScanFrequency, R"(config:"scan_frequency")")
  BRISA_FIELD(Paths, R"(config:"paths")")
BRISA_DESCRIBE_END()

struct Input {
  // The member has the same name as its type, so the type is qualified; an unqualified name would
  // change its meaning inside the struct.
  unpacktest::Log Log;
};
BRISA_DESCRIBE_BEGIN(Input, "unpacktest.Input")
  BRISA_FIELD(Log, R"(config:"log")")
BRISA_DESCRIBE_END()

struct Record {
  bool Enable = true;
  int64_t Count = 7;
  // Narrower than the int64_t Count, so 3000000000 is a valid number in the text but too large
  // here.
  int32_t Small = 1;
  uint8_t Byte = 1;
  double Ratio = 0.8;
  std::string Name = "default";
  std::string NoTag = "keep";
  std::string Hidden = "secret";
  cfgtype::ByteSize MaxBytes{524288};
  common::LineTerminator Terminator;
  unpacktest::Input Input;
  // The ports differ from Endpoint's own default of 80, so a test can tell an element that was
  // merged from one that was built anew.
  std::vector<Endpoint> Endpoints{Endpoint{"one", 1}, Endpoint{"two", 2}};
  // The optional fields keep "not configured" apart from a configured 0 or false.
  std::optional<int64_t> MaybeCount;
  std::optional<bool> MaybeFlag;
  std::optional<Endpoint> MaybeEndpoint;
  // A unique_ptr member makes Record non-copyable, so tests build a fresh Record where they need
  // another set of defaults.
  std::unique_ptr<Endpoint> OwnedEndpoint;
  std::map<std::string, std::string> Labels;
  // One default entry shows whether a configured map replaces the default or adds to it.
  std::map<std::string, int64_t> Weights{{"a", 1}};
  std::shared_ptr<config::C> Logging;
  std::vector<std::shared_ptr<config::C>> Processors;
  common::Metadata Metadata;
  brisa::Value Extra;
};
BRISA_DESCRIBE_BEGIN(Record, "unpacktest.Record")
  BRISA_FIELD(Enable, R"(config:"enable")")
  BRISA_FIELD(Count, R"(config:"count")")
  BRISA_FIELD(Small, R"(config:"small")")
  BRISA_FIELD(Byte, R"(config:"byte")")
  BRISA_FIELD(Ratio, R"(config:"ratio")")
  BRISA_FIELD(Name, R"(config:"name" json:"other")")
  BRISA_FIELD(NoTag, "")
  BRISA_PRIVATE_FIELD(Hidden)
  BRISA_FIELD(MaxBytes, R"(config:"max_bytes")")
  BRISA_FIELD(Terminator, R"(config:"line_terminator")")
  BRISA_FIELD(Input, R"(config:"input")")
  BRISA_FIELD(Endpoints, R"(config:"endpoints")")
  BRISA_FIELD(MaybeCount, R"(config:"maybe_count")")
  BRISA_FIELD(MaybeFlag, R"(config:"maybe_flag")")
  BRISA_FIELD(MaybeEndpoint, R"(config:"maybe_endpoint")")
  BRISA_FIELD(OwnedEndpoint, R"(config:"owned_endpoint")")
  BRISA_FIELD(Labels, R"(config:"labels")")
  BRISA_FIELD(Weights, R"(config:"weights")")
  BRISA_FIELD(Logging, R"(config:"logging")")
  BRISA_FIELD(Processors, R"(config:"processors")")
  BRISA_FIELD(Metadata, R"(config:"metadata")")
  BRISA_FIELD(Extra, R"(config:"extra")")
BRISA_DESCRIBE_END()

// A type that takes a list of words through its own unpack.
struct Words {
  std::string Joined;
  // The parameter type differs from the struct's own layout: the list in the text has to be
  // decoded into strings before this is called. It clears Joined first, so a second call does not
  // append to the result of the first.
  kit::Error Unpack(const std::vector<std::string>& words) {
    Joined.clear();
    // The separator goes in only once Joined has text: a, b, c grows as "a", "a+b", "a+b+c". A
    // leading empty word leaves Joined empty, so the word after it gets no "+" either.
    for (const auto& w : words) Joined += (Joined.empty() ? "" : "+") + w;
    return {};
  }
};
BRISA_DESCRIBE_BEGIN(Words, "unpacktest.Words")
  BRISA_FIELD(Joined, "")
BRISA_DESCRIBE_END()

struct WithWords {
  Words W;
};
BRISA_DESCRIBE_BEGIN(WithWords, "unpacktest.WithWords")
  BRISA_FIELD(W, R"(config:"w")")
BRISA_DESCRIBE_END()

struct Base {
  std::string Id = "base";
};
BRISA_DESCRIBE_BEGIN(Base, "unpacktest.Base")
  BRISA_FIELD(Id, R"(config:"id")")
BRISA_DESCRIBE_END()

struct Derived {
  // One embedded and one inline-tagged Base sit side by side, so a single key "id" must reach
  // both.
  Base B;
  Base Inlined;
  std::string Own;
};
BRISA_DESCRIBE_BEGIN(Derived, "unpacktest.Derived")
  BRISA_EMBED(B, "")
  BRISA_FIELD(Inlined, R"(config:",inline")")
  BRISA_FIELD(Own, R"(config:"own")")
BRISA_DESCRIBE_END()

}  // namespace unpacktest

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using unpacktest::Record;
using namespace std::chrono_literals;

// Records a test failure on bad text but still returns an empty tree, so callers can dereference
// the result without a check. It uses EXPECT because ASSERT macros return without a value and do
// not compile in a function that returns one.
std::shared_ptr<C> MustParse(std::string_view text) {
  auto c = NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : C::New();
}

TEST(UnpackTest, EmptyTreeKeepsEveryDefault) {
  Record r;
  // A kit::Error is true when it holds a failure, so ASSERT_FALSE here means that unpacking
  // worked.
  ASSERT_FALSE(MustParse("")->Unpack(r));
  Record d;
  EXPECT_EQ(r.Enable, d.Enable);
  EXPECT_EQ(r.Count, d.Count);
  EXPECT_EQ(r.Name, d.Name);
  EXPECT_EQ(r.MaxBytes, 524288);
  EXPECT_EQ(r.Terminator, common::LineTerminator::kAuto);
  EXPECT_EQ(r.Input.Log.CloseInactive, 5min);
  EXPECT_THAT(r.Input.Log.Paths, ElementsAre("a", "b", "c"));
  EXPECT_EQ(r.Endpoints.size(), 2u);
  EXPECT_FALSE(r.MaybeCount.has_value());
  EXPECT_FALSE(r.MaybeEndpoint.has_value());
  EXPECT_EQ(r.OwnedEndpoint, nullptr);
  EXPECT_EQ(r.Logging, nullptr);
  EXPECT_TRUE(r.Processors.empty());
  EXPECT_FALSE(r.Metadata.Labels.has_value());
  EXPECT_TRUE(r.Extra.is_null());
}

TEST(UnpackTest, ValuesOverDefaults) {
  // The input mixes flat keys, dotted keys that reach into nested records, and a key that no field
  // claims; the last must not make Unpack fail.
  auto tree = MustParse(
      "enable: false\n"
      "count: 12\n"
      "small: -5\n"
      "byte: 200\n"
      "ratio: 1\n"
      "name: custom\n"
      "notag: read\n"
      "hidden: leaked\n"
      "max_bytes: 1MiB\n"
      "line_terminator: 4\n"
      "unknown_key: ignored\n"
      "input.log.close_inactive: 60\n"
      "input.log.scan_frequency: 1.5\n");
  Record r;
  ASSERT_FALSE(tree->Unpack(r));
  EXPECT_FALSE(r.Enable);
  EXPECT_EQ(r.Count, 12);
  EXPECT_EQ(r.Small, -5);
  // 200 is above 127, so it would not survive a detour through a signed byte.
  EXPECT_EQ(r.Byte, 200);
  // The text holds the integer 1, which must be accepted for a double field.
  EXPECT_DOUBLE_EQ(r.Ratio, 1.0);
  EXPECT_EQ(r.Name, "custom");
  EXPECT_EQ(r.NoTag, "read");     // no tag: the lower-case field name
  EXPECT_EQ(r.Hidden, "secret");  // private fields are never read
  EXPECT_EQ(r.MaxBytes, 1048576);
  // The terminator is given by number here; 4 selects this value, and MismatchesNameThePath shows
  // that 7 is refused.
  EXPECT_EQ(r.Terminator, common::LineTerminator::kCarriageReturnLineFeed);
  // A bare number is a count of seconds, and fractions count: 60 gives 60s and 1.5 gives 1500ms.
  EXPECT_EQ(r.Input.Log.CloseInactive, 60s);
  EXPECT_EQ(r.Input.Log.ScanFrequency, 1500ms);
  // Setting two fields of the nested record must leave its third one at the default.
  EXPECT_EQ(r.Input.Log.Paths.size(), 3u);
}

TEST(UnpackTest, Durations) {
  struct Case {
    std::string yaml;
    kit::Duration want;
  };
  // Unquoted numbers are seconds, so 0.25 is 250ms. Text carries its own unit, may combine several
  // (1m30s is 90s), and reads the same with or without quotes.
  const Case cases[] = {
      {"30", 30s}, {"0.25", 250ms}, {"30s", 30s}, {"1m30s", 90s}, {"720h", 720h}, {"\"500ms\"", 500ms},
  };
  for (const Case& c : cases) {
    unpacktest::Log log;
    ASSERT_FALSE(MustParse("close_inactive: " + c.yaml)->Unpack(log)) << c.yaml;
    EXPECT_EQ(log.CloseInactive, c.want) << c.yaml;
  }
  // Quotes decide the first case: "30" is text and needs a unit, while the plain 30 above is a
  // number and means seconds. The last case is a number too, but so large that it must be refused
  // instead of wrapping round.
  const std::pair<std::string, std::string> bad[] = {
      {"\"30\"", "missing unit in duration \"30\" accessing 'close_inactive'"},
      {"forever", "invalid duration"},
      {"true", "can not convert 'bool' into 'duration' accessing 'close_inactive'"},
      {"99999999999", "out of range"},
  };
  for (const auto& [yaml, want] : bad) {
    unpacktest::Log log;
    auto err = MustParse("close_inactive: " + yaml)->Unpack(log);
    ASSERT_TRUE(err) << yaml;
    EXPECT_THAT(err.Message(), HasSubstr(want)) << yaml;
    // A failed conversion must not leave a half-written or zero value behind.
    EXPECT_EQ(log.CloseInactive, 5min) << yaml;
  }
}

TEST(UnpackTest, ListMergesByPosition) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  };
  // Items replace the defaults at the same index and the rest stay: [x] over a, b, c gives x, b,
  // c. A longer list overwrites them and grows the result, an empty list changes nothing, and a
  // single scalar acts as a list of one.
  const Case cases[] = {
      {"paths: [x]", {"x", "b", "c"}},
      {"paths: [x, y, z, w]", {"x", "y", "z", "w"}},
      {"paths: []", {"a", "b", "c"}},
      {"paths: single", {"single", "b", "c"}},
  };
  for (const Case& c : cases) {
    unpacktest::Log log;
    ASSERT_FALSE(MustParse(c.yaml)->Unpack(log)) << c.yaml;
    EXPECT_EQ(log.Paths, c.want) << c.yaml;
  }
  // With no defaults to merge into, the result is exactly the configured list.
  unpacktest::Log empty_default;
  empty_default.Paths.clear();
  ASSERT_FALSE(MustParse("paths: [p, q]")->Unpack(empty_default));
  EXPECT_THAT(empty_default.Paths, ElementsAre("p", "q"));
}

TEST(UnpackTest, ListOfRecordsMergesElements) {
  Record r;
  // The merge goes into the elements as well. {host: h1} lands on the default {"one", 1} and gives
  // {h1, 1}, the empty {} leaves {"two", 2} alone, and the third item has no default to meet, so
  // the list grows to three.
  ASSERT_FALSE(MustParse("endpoints: [{host: h1}, {}, {host: h3, port: 3}]")->Unpack(r));
  ASSERT_EQ(r.Endpoints.size(), 3u);
  EXPECT_EQ(r.Endpoints[0].Host, "h1");
  EXPECT_EQ(r.Endpoints[0].Port, 1);  // the default element's other fields stay
  EXPECT_EQ(r.Endpoints[1].Host, "two");
  EXPECT_EQ(r.Endpoints[2].Host, "h3");
  EXPECT_EQ(r.Endpoints[2].Port, 3);
}

TEST(UnpackTest, OptionalValues) {
  Record absent;
  // A key with nothing after the colon is a YAML null, which counts as not configured.
  ASSERT_FALSE(MustParse("maybe_count:\n")->Unpack(absent));
  EXPECT_FALSE(absent.MaybeCount.has_value());

  Record r;
  ASSERT_FALSE(MustParse("maybe_count: 0\nmaybe_flag: false\nmaybe_endpoint: {port: 9}\n"
                         "owned_endpoint: {host: h}\n")
                   ->Unpack(r));
  // Presence is checked before the value, because 0 and false are real settings and must not be
  // taken for absent ones.
  ASSERT_TRUE(r.MaybeCount.has_value());
  EXPECT_EQ(*r.MaybeCount, 0);
  ASSERT_TRUE(r.MaybeFlag.has_value());
  EXPECT_FALSE(*r.MaybeFlag);
  ASSERT_TRUE(r.MaybeEndpoint.has_value());
  EXPECT_EQ(r.MaybeEndpoint->Port, 9);
  // An optional record that gets created starts from Endpoint's own defaults, so the host the text
  // leaves out is still filled in.
  EXPECT_EQ(r.MaybeEndpoint->Host, "localhost");
  ASSERT_NE(r.OwnedEndpoint, nullptr);
  EXPECT_EQ(r.OwnedEndpoint->Host, "h");

  // A failed unpack leaves an absent value absent.
  Record bad;
  // 70000 converts to an integer without trouble and fails only in Validate, which is late enough
  // that a careless unpack could already have set the optional.
  EXPECT_TRUE(MustParse("maybe_endpoint: {port: 70000}")->Unpack(bad));
  EXPECT_FALSE(bad.MaybeEndpoint.has_value());
}

TEST(UnpackTest, MapsSubTreesMetadataAndDynamicValues) {
  auto tree = MustParse(
      "home: /opt\n"
      "labels: {app: web, port: 80}\n"
      "weights: {b: 2}\n"
      "logging: {level: info, files: {path: \"${home}/logs\"}}\n"
      "processors:\n"
      "  - add_fields: {fields: {a: 1}}\n"
      "  - drop_fields: {fields: [x]}\n"
      "metadata:\n"
      "  labels: {app: web, tier: {name: db}}\n"
      "  envs: {}\n"
      "extra: {n: 1, s: text, l: [true, 2.5], ref: \"${home}\"}\n");
  Record r;
  ASSERT_FALSE(tree->Unpack(r));
  // std::map iterates in key order, so ElementsAre can list the pairs. The number 80 arrives as
  // the text "80" because the map holds strings.
  EXPECT_THAT(r.Labels, ElementsAre(std::pair<const std::string, std::string>("app", "web"),
                                    std::pair<const std::string, std::string>("port", "80")));
  // The configured b joins the default a. The size is checked first because operator[] on the next
  // line would insert a missing key.
  EXPECT_EQ(r.Weights.size(), 2u);
  EXPECT_EQ(r.Weights["b"], 2);
  ASSERT_NE(r.Logging, nullptr);
  // A sub-tree kept in a record still knows where it sat in the whole tree; list items carry their
  // index, as in "processors.1" below.
  EXPECT_EQ(r.Logging->Path(), "logging");
  EXPECT_EQ(*r.Logging->String("level", -1), "info");
  ASSERT_EQ(r.Processors.size(), 2u);
  EXPECT_TRUE(*r.Processors[0]->Has("add_fields", -1));
  EXPECT_EQ(r.Processors[1]->Path(), "processors.1");
  ASSERT_TRUE(r.Metadata.Labels.has_value());
  // Nested metadata is flattened into dotted keys, so {tier: {name: db}} is found under
  // "tier.name".
  EXPECT_EQ(r.Metadata.Labels->at("tier.name"), "db");
  EXPECT_FALSE(r.Metadata.Annotations.has_value());
  // An empty map in the text gives a present but empty value, unlike Annotations, which is never
  // mentioned and stays absent.
  ASSERT_TRUE(r.Metadata.Envs.has_value());
  EXPECT_TRUE(r.Metadata.Envs->empty());
  EXPECT_EQ(*r.Extra.Find("n")->if_int64(), 1);
  EXPECT_EQ(*r.Extra.Find("s")->if_string(), "text");
  // Dynamic values hold the resolved text of a reference, not the "${home}" expression.
  EXPECT_EQ(*r.Extra.Find("ref")->if_string(), "/opt");
  EXPECT_EQ(r.Extra.Find("l")->if_array()->size(), 2u);

  // The kept sub-tree still resolves references to keys above it after the
  // loaded tree is gone.
  tree.reset();
  EXPECT_EQ(*r.Logging->String("files.path", -1), "/opt/logs");
}

TEST(UnpackTest, MismatchesNameThePath) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // The path in a message is dotted from the root, with list positions as plain numbers, as in
  // endpoints.0.port. The range cases sit just outside what the field holds: 256 is one above the
  // largest uint8_t, and -1 one below the smallest.
  const Case cases[] = {
      {"count: many", "can not convert 'string' into 'int' accessing 'count'"},
      {"small: 3000000000", "out of range of int32 accessing 'small'"},
      {"byte: -1", "negative value -1 for an unsigned field accessing 'byte'"},
      {"byte: 256", "out of range of uint8 accessing 'byte'"},
      {"enable: maybe", "can not convert 'string' into 'bool' accessing 'enable'"},
      {"input: [1, 2]", "can not convert 'array' into 'object' accessing 'input'"},
      {"input.log.paths: {a: 1}", "can not convert 'object' into 'array' accessing 'input.log.paths'"},
      {"labels: [a]", "can not convert 'array' into 'object' accessing 'labels'"},
      {"endpoints: [{port: x}]", "accessing 'endpoints.0.port'"},
      {"logging: text", "can not convert 'string' into 'object' accessing 'logging'"},
      {"max_bytes: 10 XB", "unhandled size name: xb accessing 'max_bytes'"},
      {"line_terminator: 7", "invalid line terminator \"7\""},
      {"line_terminator: line_feed", "invalid line terminator"},
      {"name: ${UNSET_UNPACK_TEST_VAR}", "can not resolve reference: UNSET_UNPACK_TEST_VAR"},
  };
  for (const Case& c : cases) {
    // A fresh Record for each case keeps one failed unpack from influencing the next.
    Record r;
    auto err = MustParse(c.yaml)->Unpack(r);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.yaml;
  }
}

TEST(UnpackTest, ValidateFailurePropagates) {
  Record r;
  // The element merges onto the default {"one", 1}, so the configured 0 replaces a valid port and
  // Validate then rejects it.
  auto err = MustParse("endpoints: [{port: 0}]")->Unpack(r);
  ASSERT_TRUE(err);
  // Compared for equality, not as a substring: the validator's text comes through without an added
  // path.
  EXPECT_EQ(err.Message(), "invalid port 0");

  unpacktest::Endpoint top;
  // Unpack takes a pointer to the target as well as a reference.
  err = MustParse("port: 70000")->Unpack(&top);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid port 70000");
}

TEST(UnpackTest, ResolveNoopKeepsReferences) {
  testsupport::VarsEnv env;
  env.Set("TESSERA_UNPACK_NOOP_VAR", "from-env");
  auto tree = MustParse("host: web\nname: \"${host}-${TESSERA_UNPACK_NOOP_VAR}-${nope}\"\n");
  // The variable does exist in this environment, so its staying unresolved below comes from the
  // no-op mode and not from a missing value.
  tree->SetEnvironment(env);
  Record r;
  ASSERT_FALSE(tree->UnpackWithResolveNOOP(r));
  // References to keys of the tree are still replaced, so ${host} becomes web; environment and
  // unknown names stay in the text as written.
  EXPECT_EQ(r.Name, "web-${TESSERA_UNPACK_NOOP_VAR}-${nope}");
  Record standard;
  // The same tree fails under the normal rules. The message names only nope, since the variable
  // before it can be resolved.
  auto err = tree->Unpack(standard);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("can not resolve reference: nope"));
}

TEST(UnpackTest, EnvironmentValuesAreTyped) {
  testsupport::VarsEnv env;
  env.Set("TESSERA_UNPACK_PERIOD", "45");
  unpacktest::Log log;
  // The variable's text 45 is typed like a plain scalar in the file, so it counts as 45 seconds.
  // Were it kept as text, it would fail for lack of a unit, like the quoted "30" in Durations.
  auto tree = MustParse("close_inactive: ${TESSERA_UNPACK_PERIOD}");
  tree->SetEnvironment(env);
  ASSERT_FALSE(tree->Unpack(log));
  EXPECT_EQ(log.CloseInactive, 45s);
}

TEST(UnpackTest, OwnUnpackWithOtherArgumentType) {
  unpacktest::WithWords w;
  // The list is converted to the argument type of Words::Unpack, and the field Joined is filled by
  // that method instead of by key.
  ASSERT_FALSE(MustParse("w: [a, b, c]")->Unpack(w));
  EXPECT_EQ(w.W.Joined, "a+b+c");
}

TEST(UnpackTest, EmbeddedAndInlineRecordsReadTheSameLevel) {
  unpacktest::Derived d;
  ASSERT_FALSE(MustParse("id: x\nown: y\n")->Unpack(d));
  // B is embedded and Inlined carries the inline tag; both read "id" from the level of Derived
  // itself, and neither uses the key up for the other.
  EXPECT_EQ(d.B.Id, "x");
  EXPECT_EQ(d.Inlined.Id, "x");
  EXPECT_EQ(d.Own, "y");
}

TEST(UnpackTest, TopLevelMapsAndLists) {
  // The target need not be a described record: maps, vectors and a shared tree pointer work at the
  // top level too.
  std::map<std::string, std::string> m;
  ASSERT_FALSE(MustParse("a: 1\nb: two\n")->Unpack(m));
  EXPECT_EQ(m["a"], "1");
  std::vector<int64_t> v;
  ASSERT_FALSE(MustParse("[1, 2, 3]")->Unpack(v));
  EXPECT_THAT(v, ElementsAre(1, 2, 3));
  std::shared_ptr<C> whole;
  ASSERT_FALSE(MustParse("a: 1")->Unpack(whole));
  ASSERT_NE(whole, nullptr);
  Record r;
  // A list at the root has no keys to match with fields, so a record target must give an error.
  EXPECT_TRUE(MustParse("[1, 2]")->Unpack(r));
}

TEST(UnpackTest, SelfReferencingTreeIntoDynamicValueIsBounded) {
  Record r;
  // Inner refers to the mapping that contains it, so expanding it would never end. The unpack has
  // to stop at a depth limit and report an error instead of exhausting the stack.
  auto err = MustParse("extra:\n  inner: ${extra}\n")->Unpack(r);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("nested too deeply"));
}

TEST(NewConfigFromRecordTest, RoundTrip) {
  // The values set here differ from Record's defaults, so a match after the round trip proves that
  // the value went through the tree.
  Record r;
  r.Name = "n";
  r.Count = 3;
  r.Input.Log.CloseInactive = 90s;
  r.MaybeFlag = true;
  r.Labels["k"] = "v";
  r.MaxBytes = 1000;
  r.Terminator = common::LineTerminator::kLineFeed;
  r.Metadata.Labels = common::MetadataMap{{"a", "b"}};
  r.Extra = brisa::Value(brisa::Value::Object{{"x", brisa::Value(int64_t{1})}});
  auto sub = MustParse("level: debug");
  r.Logging = sub;
  auto tree = NewConfigFrom(r);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  // Durations are written as text with units, which reads back without relying on the rule that
  // bare numbers are seconds.
  EXPECT_EQ(*(*tree)->String("input.log.close_inactive", -1), "1m30s");
  EXPECT_FALSE(*(*tree)->Has("maybe_count", -1));  // absent optionals stay absent
  EXPECT_FALSE(*(*tree)->Has("hidden", -1));
  EXPECT_EQ(*(*tree)->String("logging.level", -1), "debug");

  // Unpacks into a new Record, so nothing can be left over from r.
  Record back;
  ASSERT_FALSE((*tree)->Unpack(back));
  EXPECT_EQ(back.Name, "n");
  EXPECT_EQ(back.Count, 3);
  EXPECT_EQ(back.Input.Log.CloseInactive, 90s);
  EXPECT_EQ(back.MaybeFlag, std::optional<bool>(true));
  EXPECT_FALSE(back.MaybeCount.has_value());
  EXPECT_EQ(back.Labels["k"], "v");
  EXPECT_EQ(back.MaxBytes, 1000);
  EXPECT_EQ(back.Terminator, common::LineTerminator::kLineFeed);
  EXPECT_EQ(back.Metadata.Labels->at("a"), "b");
  EXPECT_EQ(*back.Extra.Find("x")->if_int64(), 1);
  EXPECT_EQ(*back.Logging->String("level", -1), "debug");
}

TEST(NewConfigFromRecordTest, MergeRecordAndMaps) {
  auto tree = MustParse("name: file\ncount: 1\n");
  unpacktest::Endpoint e{"h", 5};
  // Merging a record adds its fields to the tree as top-level keys and leaves unrelated keys such
  // as name in place.
  ASSERT_FALSE(tree->Merge(e));
  EXPECT_EQ(*tree->String("host", -1), "h");
  EXPECT_EQ(*tree->String("name", -1), "file");

  std::map<std::string, int64_t> m{{"x", 1}};
  auto fromMap = NewConfigFrom(m);
  ASSERT_TRUE(fromMap.ok());
  EXPECT_EQ(*(*fromMap)->Int("x", -1), 1);
  // A tree's root must be a dictionary or a list, so a lone number is refused.
  auto fromScalar = NewConfigFrom(int64_t{5});
  EXPECT_FALSE(fromScalar.ok());
}

}  // namespace
}  // namespace config
