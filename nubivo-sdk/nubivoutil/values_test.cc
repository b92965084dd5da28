/*
 * Covers path reading and writing, the text dumps, dotted look-ups and masking, mostly through
 * tables whose expected results are written as JSON text. The path tests share one sample record
 * and build a fresh copy for every row, so a write cannot affect the next case. Path writes are
 * checked by reading back through ValuesAtPath, which means a fault in reading can also show up as
 * a failing write test. The masking tests compare whole results, so an over-masked member fails
 * just as a missed one does.
 */
#include "nubivo-sdk/nubivoutil/values.h"

#include <gtest/gtest.h>

namespace nubivoutil {
namespace {

// Two items with tag lists of different length make flattening visible, and the empty object
// covers a value that exists but yields nothing.
Json Sample() {
  return Json::parse(R"({"Result":{"Items":[{"Id":"a","Tags":[1,2]},{"Id":"b","Tags":[3]}],"Marker":"m1",
    "Empty":{}},"ResponseMetadata":{"RequestId":"r"}})");
}

TEST(ValuesAtPathTest, Table) {
  struct Case {
    const char* path;
    const char* want;  // JSON array of the values
  } cases[] = {
      {"Result.Marker", R"(["m1"])"},
      {"Result.Items[0].Id", R"(["a"])"},
      {"Result.Items[-1].Id", R"(["b"])"},
      {"Result.Items[5].Id", "[]"},
      {"Result.Items[].Id", R"(["a","b"])"},
      {"Result.Items[*].Tags[]", "[1,2,3]"},
      {"Result.Items[0].Tags", "[1,2]"},
      {"Result.Empty", "[]"},
      {"Result.Nope", "[]"},
      {"Result.Nope || Result.Marker", R"(["m1"])"},
      {"ResponseMetadata.*", R"(["r"])"},
  };
  for (const auto& c : cases) {
    auto got = ValuesAtPath(Sample(), c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(Json(*got), Json::parse(c.want)) << c.path;
  }
  // The double dot leaves an empty step and "x" is no index; both are errors, unlike a missing
  // field or an index past the end, which give an empty list in the table above.
  EXPECT_FALSE(ValuesAtPath(Sample(), "Result..Marker"));
  EXPECT_FALSE(ValuesAtPath(Sample(), "Result.Items[x]"));
}

TEST(SetValueAtPathTest, Table) {
  struct Case {
    const char* path;
    Json value;
    const char* check_path;
    const char* want;
  } cases[] = {
      {"result.marker", "m2", "Result.Marker", R"(["m2"])"},
      {"Result.Items[1].Id", "z", "Result.Items[].Id", R"(["a","z"])"},
      {"Result.Items[-2].Id", "z", "Result.Items[].Id", R"(["z","b"])"},
      {"Result.Items[].Id", "q", "Result.Items[].Id", R"(["q","q"])"},
      {"Result.Items[9].Id", "z", "Result.Items[].Id", R"(["a","b"])"},  // past the end: nothing
      {"Nope.X || Result.Marker", "alt", "Result.Marker", R"(["alt"])"},
      {"Result.Marker", nullptr, "Result.Marker", "[]"},
      {"Result..Marker", "x", "Result.Marker", R"(["m1"])"},
  };
  // Paths are written without regard to case but read with exact names, so the first row writes
  // through "result.marker" and checks "Result.Marker". In the -2 row, two items make the index 0,
  // and the first Id changes.
  for (const auto& c : cases) {
    Json v = Sample();
    SetValueAtPath(v, c.path, c.value);
    EXPECT_EQ(Json(*ValuesAtPath(v, c.check_path)), Json::parse(c.want)) << c.path;
  }
  // The null members here are the last step of their paths, so they are overwritten directly and
  // not first turned into objects.
  Json v = Json::parse(R"({"A":null,"B":{"C":null}})");
  SetValueAtPath(v, "a", 5);
  SetValueAtPath(v, "b.c", "x");
  EXPECT_EQ(v, Json::parse(R"({"A":5,"B":{"C":"x"}})"));
}

TEST(DumpTest, PrettifyAndStringValue) {
  // Four elements are one past the limit for a single line; the next check holds three, which
  // still fit.
  EXPECT_EQ(Prettify(Json::parse("[1,2,3,4]")), "[\n  1,\n  2,\n  3,\n  4\n]");
  EXPECT_EQ(Prettify(Json::parse("[1,2,3]")), "[1,2,3]");
  // The null B between two printed members must leave neither a line nor a second comma.
  EXPECT_EQ(Prettify(Json::parse(R"({"A":"x\"y","B":null,"C":{"D":true}})")),
            "{\n  A: \"x\\\"y\",\n  C: {\n    D: true\n  }\n}");
  EXPECT_EQ(Prettify(Json::binary({1, 2, 3})), "<binary> len 3");
  // The member line ends in a comma and newline, and the closing part starts with another newline,
  // hence the empty line before the brace.
  EXPECT_EQ(StringValue(Json::parse(R"({"A":1})")), "{\n  A: 1,\n\n}");
  EXPECT_EQ(StringValue(Json::parse(R"({"Key":"k","Secret":"s"})"), {"Secret"}),
            "{\n  Key: \"k\",\n  Secret: <sensitive>,\n\n}");
  EXPECT_EQ(CopyOf(Sample()), Sample());
}

TEST(ObtainSdkValueTest, Table) {
  Json answer = Json::parse(R"({"ResponseMetadata":{"Error":{"Code":"Throttled"}},"List":[{"A":1}],"N":null})");
  struct Case {
    const char* pattern;
    const char* want;  // JSON, "none" or "error"
  } cases[] = {
      {"ResponseMetadata.Error.Code", R"("Throttled")"},
      {"ResponseMetadata.Missing.Code", "none"},
      {"N.X", "none"},
      {"List.0.A", "1"},
      {"List.3.A", "none"},
      {"List.x.A", "error"},
  };
  for (const auto& c : cases) {
    auto r = ObtainSdkValue(c.pattern, answer);
    // The outer result tells an error from success, and the inner optional tells a missing value
    // from a found one, so the order of these tests matters.
    std::string got = !r ? "error" : !*r ? "none" : (*r)->dump();
    EXPECT_EQ(got, c.want) << c.pattern;
  }
  // The reported index is the position of the key in the pattern, counted from 0: "List" is 0 and
  // "x" is 1.
  EXPECT_EQ(ObtainSdkValue("List.x.A", answer).error().Message(), "keyPattern List.x.A index 1 must number");
  Json plain = Json::parse(R"({"ResponseMetadata":{"RequestId":"r"}})");
  EXPECT_FALSE(*ObtainSdkValue("ResponseMetadata.Error.Code", plain));
}

TEST(MaskTest, ParameterToMap) {
  auto m = ParameterToMap("Action=Decrypt&Version=2021&CiphertextBlob=abc%2B&KeyId=k1&flag", {"Blob"}, true);
  ASSERT_TRUE(m);
  // The value of KeyId passes through while "Blob" inside CiphertextBlob masks that one; Action
  // and Version are gone, and "flag" has no "=" and so an empty value.
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"CiphertextBlob", "****"}, {"KeyId", "k1"}, {"flag", ""}}));
  // Any letter case of a sensitive word is masked.
  EXPECT_EQ(ParameterToMap("ciphertextblob=x", {"Blob"}, true)->at("ciphertextblob"), "****");
  // Switched off gives no map at all, which a caller can tell from an empty one.
  EXPECT_FALSE(ParameterToMap("a=b", {}, false));
}

TEST(MaskTest, BodyToMap) {
  Json body = Json::parse(R"({"Plaintext":"p","KeyId":"k","Inner":{"SECRET":"s","x":1},
    "List":[{"password":"pw","y":2},"plain"]})");
  // The words differ in case from the member names on purpose, and the matches sit at the top
  // level, in a nested object and inside a list element.
  auto masked = BodyToMap(body, {"plaintext", "secret", "Password"}, true);
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked, Json::parse(R"({"Plaintext":"****","KeyId":"k","Inner":{"SECRET":"****","x":1},
    "List":[{"password":"****","y":2},"plain"]})"));
  auto all = BodyToMap(Json::parse(R"({"a":1,"b":{"c":2}})"), {""}, true);
  // The object under b is replaced as a whole, so its member c does not appear.
  EXPECT_EQ(*all, Json::parse(R"({"a":"****","b":"****"})"));
  EXPECT_FALSE(BodyToMap(body, {}, false));
}

TEST(MaskTest, AnswerSecretsNeverLogged) {
  Json answer = Json::parse(R"({"Result":{"Credentials":{"AccessKeyId":"AK","SecretAccessKey":"SK",
    "SessionToken":"T"},"Plaintext":"key material"}})");
  // "SecretAccessKey" contains "secret" and "SessionToken" contains "token". "Credentials" and
  // "AccessKeyId" contain none of the fixed words, so the first is walked into and the second
  // stays readable.
  EXPECT_EQ(MaskAnswerSecrets(answer), Json::parse(R"({"Result":{"Credentials":{"AccessKeyId":"AK",
    "SecretAccessKey":"****","SessionToken":"****"},"Plaintext":"****"}})"));
}

// Secrets are masked in every log form and letter case, whatever the
// configured list says.
TEST(MaskTest, SecretNamesAlwaysMasked) {
  for (const char* name : {"Authorization", "AUTHORIZATION", "x-security-token", "X-Security-Token", "SessionToken",
                           "SecretAccessKey", "secretkey", "Plaintext", "PLAINTEXT", "Password"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
    // Looking the result up by the same name also shows that masking keeps the name's letter case.
    EXPECT_EQ(ParameterToMap(std::string(name) + "=v", {}, true)->at(name), "****") << name;
    EXPECT_EQ(BodyToMap(Json{{name, "v"}}, {}, true)->at(name), "****") << name;
  }
  // Guards against masking too much: "key" alone is not a secret word, so key identifiers stay
  // readable in logs.
  for (const char* name : {"AccessKeyId", "KeyId", "Action", "Content-Type"}) EXPECT_FALSE(IsSecretName(name)) << name;
  EXPECT_TRUE(IsSecretName("CiphertextBlob", {"blob"}));

  // The pair without a value and the empty pair between "&&" must survive unchanged, and "BLOB"
  // must match the parameter "Blob".
  EXPECT_EQ(MaskQuery("Action=Encrypt&Plaintext=aGk%3D&KeyId=k&X-Security-Token=t&flag&&Blob=b", {"BLOB"}),
            "Action=Encrypt&Plaintext=****&KeyId=k&X-Security-Token=****&flag&&Blob=****");
  EXPECT_EQ(MaskQuery(""), "");
}

}  // namespace
}  // namespace nubivoutil
