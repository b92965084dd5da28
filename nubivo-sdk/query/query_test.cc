/*
 * Drives the query handlers through whole requests against a recording HTTP server, so the checks
 * cover what goes over the wire and what comes back. The fixture's Make joins a Call's settings,
 * an input and an output to a handler set holding the real build, send and unmarshal steps. A test
 * that needs a certain answer queues it with Respond before Send, then looks at the request the
 * server saw, the output record or the returned error. Records are handed over by address, so they
 * have to outlive the Send that reads or fills them.
 */
#include "nubivo-sdk/query/query.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brisa/describe.h"
#include "nubivo-sdk/corehandlers/corehandlers.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/request/params.h"
#include "nubivo-sdk/request/request.h"
#include "nubivo-sdk/response/response.h"
#include "testsupport/http_server.h"

namespace nubivoquery {

// The test records live in the package's namespace so that their
// descriptions are found beside them.
struct Tag {
  std::optional<std::string> Key;
  std::optional<std::string> Value;

  // Collects every finding instead of stopping at the first, so one tag can report both a missing
  // Key and a long Value. An unset Value passes; a set one is limited to 8 bytes.
  request::ErrInvalidParams Check() const {
    request::ErrInvalidParams p("Tag");
    if (!Key) p.Add(request::NewErrParamRequired("Key"));
    if (Value && Value->size() > 8) p.Add(request::NewErrParamMaxLen("Value", 8, *Value));
    return p;
  }
};
BRISA_DESCRIBE_BEGIN(Tag, "nubivoquery.Tag")
  BRISA_FIELD(Key, R"(type:"string")")
  BRISA_FIELD(Value, R"(type:"string")")
BRISA_DESCRIBE_END()

struct AssumeRoleInput {
  // Left unset, it is filled by the Build step with a generated token; tests that need a
  // predictable body set it themselves.
  std::optional<std::string> ClientToken;
  std::optional<std::string> RoleTrn;
  std::optional<std::string> RoleSessionName;
  std::optional<std::string> Note;
  std::vector<Tag> Tags;

  // Findings come out in the order of these checks, which the expected text in
  // ParameterErrorsNameNestedPaths depends on. List positions count from 0 here (Tags[1]), whereas
  // the form encoding counts from 1 (Tags.2.Key).
  kit::Error Validate() const {
    request::ErrInvalidParams p("AssumeRoleInput");
    if (!RoleTrn) p.Add(request::NewErrParamRequired("RoleTrn"));
    if (RoleSessionName && RoleSessionName->size() < 2) p.Add(request::NewErrParamMinLen("RoleSessionName", 2));
    for (size_t i = 0; i < Tags.size(); ++i) {
      request::ErrInvalidParams nested = Tags[i].Check();
      // A tag without findings adds nothing, so the error text names only the failing positions.
      if (nested.Len() > 0) p.AddNested("Tags[" + std::to_string(i) + "]", nested);
    }
    return p.AsError();
  }
};
BRISA_DESCRIBE_BEGIN(AssumeRoleInput, "nubivoquery.AssumeRoleInput")
  BRISA_FIELD(ClientToken, R"(type:"string" json:",omitempty")")
  BRISA_FIELD(RoleTrn, R"(type:"string" json:",omitempty")")
  BRISA_FIELD(RoleSessionName, R"(type:"string" json:",omitempty")")
  BRISA_FIELD(Note, R"(type:"string" json:",omitempty")")
  BRISA_FIELD(Tags, R"(type:"list" json:",omitempty")")
BRISA_DESCRIBE_END()

struct Credentials {
  std::string AccessKeyId;
  int64_t Count = 0;
  double Ratio = 0;
};
BRISA_DESCRIBE_BEGIN(Credentials, "nubivoquery.Credentials")
  BRISA_FIELD(AccessKeyId, "")
  BRISA_FIELD(Count, "")
  BRISA_FIELD(Ratio, "")
BRISA_DESCRIBE_END()

struct AssumeRoleOutput {
  // Filled from the envelope's ResponseMetadata, while the other fields come from its Result.
  std::shared_ptr<response::ResponseMetadata> Metadata;
  // The type is written with its namespace because the member has the same name; unqualified, the
  // name would change its meaning inside the struct.
  std::optional<nubivoquery::Credentials> Credentials;
  // Big and Huge are full-width integers so that the tests can catch a detour through double,
  // which is exact only up to 2^53.
  int64_t Big = 0;
  uint64_t Huge = 0;
};
BRISA_DESCRIBE_BEGIN(AssumeRoleOutput, "nubivoquery.AssumeRoleOutput")
  BRISA_FIELD(Metadata, "")
  BRISA_FIELD(Credentials, "")
  BRISA_FIELD(Big, "")
  BRISA_FIELD(Huge, "")
BRISA_DESCRIBE_END()

// Mirrors the envelope, as the answer shaper of "iot" expects.
struct WholeOutput {
  std::shared_ptr<response::ResponseMetadata> ResponseMetadata;
  // A generic value takes the Result in whatever form it arrives, without a described record for
  // it.
  brisa::Value Result;
};
BRISA_DESCRIBE_BEGIN(WholeOutput, "nubivoquery.WholeOutput")
  BRISA_FIELD(ResponseMetadata, "")
  BRISA_FIELD(Result, "")
BRISA_DESCRIBE_END()

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// With no retries a Send makes at most one exchange, which lets the tests count requests and keeps
// error statuses from being tried again.
class NoRetry final : public request::Retryer {
 public:
  int MaxRetries() const override { return 0; }
  kit::Duration RetryRules(request::Request&) const override { return {}; }
  bool ShouldRetry(request::Request&) const override { return false; }
};

// Holds just the phases these tests need. There is no Sign handler, so requests leave unsigned,
// and the expected targets and headers contain no signature.
request::Handlers QueryHandlers() {
  request::Handlers h;
  // Error is assigned only on a failure, so a passing validation does not overwrite an error
  // already set.
  h.Validate.PushBack([](request::Request& r) {
    if (kit::Error err = protocol::ValidateParams(r.Params)) r.Error = err;
  });
  h.Build.PushBackNamed(BuildHandler());
  h.Send.PushBackNamed(corehandlers::SendHandler(osenv::Default()));
  h.ValidateResponse.PushBackNamed(corehandlers::ValidateResponseHandler());
  h.Unmarshal.PushBackNamed(UnmarshalHandler());
  h.UnmarshalMeta.PushBackNamed(UnmarshalMetaHandler());
  h.UnmarshalError.PushBackNamed(UnmarshalErrorHandler());
  return h;
}

// The defaults describe a form POST: an empty content_type means that no Content-Type header is
// set before Build runs.
struct Call {
  std::string method = "POST";
  std::string content_type;
  nubivo::Config cfg;
  std::string service = "sts";
};

class QueryTest : public ::testing::Test {
 protected:
  // The params and data arguments take a Shape, a pointer to a generic map, or an empty std::any
  // for none.
  request::Request Make(const Call& c, std::any params, std::any data) {
    auto op = std::make_shared<request::Operation>();
    op->Name = "AssumeRole";
    op->HTTPMethod = c.method;
    custom::ClientInfo info;
    info.ServiceName = c.service;
    info.APIVersion = "2018-01-01";
    info.Endpoint = srv_.BaseURL();
    request::Request r =
        request::New(c.cfg, info, QueryHandlers(), std::make_shared<NoRetry>(), op, std::move(params), std::move(data));
    // Set before Send because Build chooses between JSON and form encoding by this header.
    if (!c.content_type.empty()) r.HTTPRequest.header.Set("Content-Type", c.content_type);
    return r;
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. With nothing recorded it
  // returns an empty request, since back() on an empty vector is undefined.
  testsupport::SeenRequest OnlySeen() {
    auto seen = srv_.Seen();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? testsupport::SeenRequest{} : seen.back();
  }

  // Passes validation as it stands: RoleTrn is set, the session name has 7 bytes against a minimum
  // of 2, and both tags have a Key and a 2-byte Value. Tests then change single fields.
  static AssumeRoleInput SampleInput() {
    AssumeRoleInput in;
    in.ClientToken = "tok";
    in.RoleTrn = "trn:iam::1:role/r";
    in.RoleSessionName = "session";
    in.Tags = {{"k1", "v1"}, {"k2", "v2"}};
    return in;
  }

  // GoogleTest builds a new fixture for each test, so the recorded requests start empty. Tests
  // that never call Respond count on the default answer being a success.
  testsupport::RecordingServer srv_;
};

// Keys are sorted, not sent in field order: RoleSessionName comes before RoleTrn although it is
// declared after it. The unset Note leaves no key, and Action and Version stay in the URL.
TEST_F(QueryTest, PostSendsSortedFormBody) {
  AssumeRoleInput in = SampleInput();
  request::Request r = Make({}, protocol::Shape::Of(&in), {});
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  auto seen = OnlySeen();
  EXPECT_EQ(seen.target, "/?Action=AssumeRole&Version=2018-01-01");
  EXPECT_EQ(seen.body,
            "ClientToken=tok&RoleSessionName=session&RoleTrn=trn%3Aiam%3A%3A1%3Arole%2Fr&Tags.1.Key=k1&Tags.1.Value=v1"
            "&Tags.2.Key=k2&Tags.2.Value=v2");
  EXPECT_EQ(r.HTTPRequest.header.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_FALSE(r.Input.has_value()) << "no parameter map for the log in form mode";
}

TEST_F(QueryTest, GetSendsSortedQuery) {
  AssumeRoleInput in = SampleInput();
  // Without a token the build step must generate one, which the assertions below can only check by
  // its name.
  in.ClientToken.reset();
  Call c;
  c.method = "GET";
  // The input is kept for the log at this level. The word "session" matches RoleSessionName, so
  // letter case does not count.
  c.cfg.WithLogLevel(nubivo::kLogDebugWithInputAndOutput).WithLogSensitives({"session"});
  request::Request r = Make(c, protocol::Shape::Of(&in), {});
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  auto seen = OnlySeen();
  EXPECT_EQ(seen.body, "");
  // The token's value is not known in advance, so the target is matched up to its name here and
  // from the next parameter onwards below.
  EXPECT_THAT(seen.target, StartsWith("/?Action=AssumeRole&ClientToken="));
  EXPECT_THAT(seen.target, HasSubstr("&RoleSessionName=session&RoleTrn=trn%3Aiam%3A%3A1%3Arole%2Fr&Tags.1.Key=k1"
                                     "&Tags.1.Value=v1&Tags.2.Key=k2&Tags.2.Value=v2&Version=2018-01-01"));
  EXPECT_FALSE(in.ClientToken.has_value()) << "the query form leaves the caller's record alone";
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the
  // assertion can report it.
  auto* logged = std::any_cast<std::map<std::string, std::string>>(&r.Input);
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->at("RoleSessionName"), "****");
  EXPECT_EQ(logged->at("ClientToken"), "****") << "secret words are masked whatever the configuration";
  EXPECT_EQ(logged->at("Tags.1.Key"), "k1");
  // Action and Version are not part of the caller's input, and the logged map leaves Action out.
  EXPECT_EQ(logged->count("Action"), 0u);
}

// GET refuses the JSON type and PUT refuses plain text, while the form type is accepted in mixed
// letter case.
TEST_F(QueryTest, ContentTypes) {
  struct Case {
    const char* name;
    const char* method;
    const char* content_type;
    const char* want_error;  // "" for success
  } cases[] = {
      {"GET with a JSON content type", "GET", "application/json", "not support such content-type"},
      {"PUT with a text content type", "PUT", "text/plain", "not support such content-type"},
      {"PUT with a form content type", "PUT", "application/X-WWW-Form-Urlencoded", ""},
  };
  // The cases share one server, so its record grows over the loop; only the form case gets
  // through, hence the total of 1 after it.
  for (const auto& c : cases) {
    AssumeRoleInput in = SampleInput();
    Call call;
    call.method = c.method;
    call.content_type = c.content_type;
    request::Request r = Make(call, protocol::Shape::Of(&in), {});
    kit::Error err = r.Send();
    if (*c.want_error == '\0') {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    // The typed view is needed because Message on the kit::Error gives the whole text, while the
    // table holds the bare message.
    const auto* sdk = nubivoerr::AsError(err);
    ASSERT_NE(sdk, nullptr) << c.name;
    EXPECT_EQ(sdk->Code(), "SerializationError") << c.name;
    EXPECT_EQ(sdk->Message(), c.want_error) << c.name;
  }
  EXPECT_EQ(srv_.Seen().size(), 1u) << "refused calls send nothing";
}

// In JSON mode members keep the order of the record's description, so RoleTrn comes before
// RoleSessionName, the reverse of the form body.
TEST_F(QueryTest, PostJsonBody) {
  AssumeRoleInput in = SampleInput();
  in.ClientToken.reset();
  in.Note = "<a&b>";
  Call c;
  c.content_type = "Application/JSON";
  c.cfg.WithExtraUserAgent("ext/1").WithLogLevel(nubivo::kLogDebugWithOutput);
  request::Request r = Make(c, protocol::Shape::Of(&in), {});
  // Gives the extra agent something to be appended to: "base" and "ext/1" become "base /ext/1",
  // with a space and a slash between them.
  r.HTTPRequest.header.Set("User-Agent", "base");
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  auto seen = OnlySeen();
  EXPECT_EQ(seen.target, "/?Action=AssumeRole&Version=2018-01-01");
  ASSERT_TRUE(in.ClientToken.has_value()) << "the token is written into the caller's record";
  EXPECT_EQ(in.ClientToken->size(), 36u);
  // The expected body is put together around the generated token, read back from the record; this
  // works only because JSON mode stores it there.
  EXPECT_EQ(seen.body,
            R"({"ClientToken":")" + *in.ClientToken +
                R"(","RoleTrn":"trn:iam::1:role/r","RoleSessionName":"session",)"
                R"("Note":"\u003ca\u0026b\u003e","Tags":[{"Key":"k1","Value":"v1"},{"Key":"k2","Value":"v2"}]})");
  EXPECT_EQ(r.HTTPRequest.header.Get("Accept"), "application/json");
  EXPECT_EQ(r.HTTPRequest.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.HTTPRequest.header.Get("User-Agent"), "base /ext/1");
  EXPECT_TRUE(r.IsJsonBody);
  // Build has moved the input into the body and emptied Params, so code running after it cannot
  // read the record from there.
  EXPECT_FALSE(r.Params.has_value());
  auto* logged = std::any_cast<nubivoutil::Json>(&r.Input);
  ASSERT_NE(logged, nullptr);
  // ClientToken is masked even though no sensitive words are configured; RoleSessionName stays
  // readable for the same lack of words.
  EXPECT_EQ((*logged)["ClientToken"], "****");
  EXPECT_EQ((*logged)["RoleSessionName"], "session");
}

// Hook parameters are added to the caller's, not put in their place: RoleTrn is sent twice, the
// record's value first and "second" after it.
TEST_F(QueryTest, ConfigurationHooksAddParameters) {
  AssumeRoleInput in = SampleInput();
  Call c;
  c.method = "GET";
  c.cfg.WithRegion("cn-x");
  c.cfg.WithExtraHttpParameters([](const kit::Context&) {
    return std::map<std::string, std::string>{{"RoleTrn", "second"}};
  });
  c.cfg.WithExtraHttpParametersWithMeta([](const kit::Context&, const custom::RequestMetadata& m) {
    // Reading Version from RawQuery works because Action and Version are already in the query when
    // this hook runs. The joined value is "sts,AssumeRole,cn-x,2018-01-01", whose commas travel as
    // %2C.
    return std::map<std::string, std::string>{
        {"Meta", m.ServiceName + "," + m.Action + "," + m.Region + "," + m.RawQuery->at("Version")[0]}};
  });
  request::Request r = Make(c, protocol::Shape::Of(&in), {});
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  auto seen = OnlySeen();
  EXPECT_THAT(seen.target, HasSubstr("&Meta=sts%2CAssumeRole%2Ccn-x%2C2018-01-01&"));
  EXPECT_THAT(seen.target, HasSubstr("&RoleTrn=trn%3Aiam%3A%3A1%3Arole%2Fr&RoleTrn=second&"));
}

// With this hook the body is written from a JSON map instead of the record, so its members come
// out in alphabetical order, unlike in PostJsonBody.
TEST_F(QueryTest, JsonBodyHookEditsSortedMap) {
  AssumeRoleInput in = SampleInput();
  Call c;
  c.method = "PUT";
  c.content_type = "application/json";
  c.cfg.WithExtraHttpJsonBody([](const kit::Context&, nlohmann::json* m, const custom::RequestMetadata& meta) {
    (*m)["Added"] = meta.Action + "<>";
    m->erase("Tags");
  });
  request::Request r = Make(c, protocol::Shape::Of(&in), {});
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  EXPECT_EQ(
      OnlySeen().body,
      R"({"Added":"AssumeRole\u003c\u003e","ClientToken":"tok","RoleSessionName":"session","RoleTrn":"trn:iam::1:role/r"})");
}

TEST_F(QueryTest, ParameterErrorsNameNestedPaths) {
  AssumeRoleInput in;
  in.RoleSessionName = "s";
  // The first tag passes with 5 bytes. The second has no Key and a 12-byte Value against the limit
  // of 8, so both of its findings carry the path Tags[1].
  in.Tags = {{"k", "short"}, {std::nullopt, "far-too-long"}};
  request::Request r = Make({}, protocol::Shape::Of(&in), {});
  kit::Error err = r.Send();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "InvalidParameter: 4 validation error(s) found.\n"
            "- missing required field, AssumeRoleInput.RoleTrn.\n"
            "- minimum field size of 2, AssumeRoleInput.RoleSessionName.\n"
            "- missing required field, AssumeRoleInput.Tags[1].Key.\n"
            "- maximum size of 8, far-too-long, AssumeRoleInput.Tags[1].Value.\n");
  // Validation fails before the send phase, so the server must have seen nothing.
  EXPECT_TRUE(srv_.Seen().empty());
}

TEST_F(QueryTest, SuccessAnswerFillsOutputRecordExactly) {
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, and 18446744073709551615
  // is the largest uint64_t, beyond int64_t. The HTTPCode of 0 is there to be overwritten by the
  // real status.
  srv_.Respond(200, R"({"ResponseMetadata":{"RequestId":"r1","Action":"AssumeRole","HTTPCode":0},)"
                    R"("Result":{"Credentials":{"AccessKeyId":"ak","Count":3,"Ratio":0.1},)"
                    R"("Big":9007199254740993,"Huge":18446744073709551615}})");
  AssumeRoleInput in = SampleInput();
  AssumeRoleOutput out;
  request::Request r = Make({}, protocol::Shape::Of(&in), protocol::Shape::Of(&out));
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  EXPECT_EQ(out.Big, 9007199254740993);
  EXPECT_EQ(out.Huge, 18446744073709551615u);
  ASSERT_TRUE(out.Credentials);
  EXPECT_EQ(out.Credentials->AccessKeyId, "ak");
  EXPECT_EQ(out.Credentials->Count, 3);
  // Exact comparison is right here: the decoded text and the literal must give the same nearest
  // double.
  EXPECT_EQ(out.Credentials->Ratio, 0.1);
  ASSERT_TRUE(out.Metadata);
  EXPECT_EQ(out.Metadata->HTTPCode, 200) << "the status of the exchange, not the answer's";
  EXPECT_EQ(out.Metadata->RequestId, "r1");
  EXPECT_EQ(r.Metadata.RequestId, "r1");
}

// The number switch affects generic values, not records, so Big still arrives as an integer. A
// result hook may replace the data before it is decoded into the record.
TEST_F(QueryTest, NumberSwitchAndHooksStillDecodeExactly) {
  srv_.Respond(200, R"({"ResponseMetadata":{"RequestId":"r1"},"Result":{"Big":9007199254740993}})");
  Call c;
  c.cfg.WithForceJsonNumberDecode([](const kit::Context&, const custom::RequestInfo&) { return true; });
  AssumeRoleOutput out;
  request::Request r = Make(c, {}, protocol::Shape::Of(&out));
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  EXPECT_EQ(out.Big, 9007199254740993);

  Call hook;
  hook.cfg.WithCustomerUnmarshalData(
      [](const kit::Context&, const custom::RequestInfo&, const response::NubivoResponse& e) {
        // The hook gets the Result as its raw text, so parsing it here loses no digits: ...993
        // plus 1 has to arrive as ...994.
        nubivoutil::Json v = nubivoutil::Json::parse(e.Result.Text);
        v["Big"] = v["Big"].get<int64_t>() + 1;
        return std::any(v);
      });
  AssumeRoleOutput out2;
  request::Request r2 = Make(hook, {}, protocol::Shape::Of(&out2));
  ASSERT_FALSE(r2.Send()) << r2.Error.Message();
  EXPECT_EQ(out2.Big, 9007199254740994);
}

TEST_F(QueryTest, ErrorAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    // Shortens the error's full text to its code, but only for an error status; Code, Message and
    // the status stay available on the failure.
    bool simple_error;
    const char* code;
    const char* message;
    // Differs from status when a 200 answer carries an error: the failure then reports 400, while
    // the output's metadata keeps the 200.
    int want_status;
    const char* request_id;
    const char* text;  // the error's full text
  } cases[] = {
      {"success status carrying an error", 200,
       R"({"ResponseMetadata":{"RequestId":"r1","Error":{"Code":"InvalidParameter","Message":"bad"}}})", false,
       "InvalidParameter", "bad", 400, "r1", "InvalidParameter: bad\n\tstatus code: 400, request id: r1"},
      {"keys in any letter case", 200,
       R"({"responsemetadata":{"requestid":"r1","error":{"code":"InvalidParameter","message":"bad"}}})", false,
       "InvalidParameter", "bad", 400, "r1", "InvalidParameter: bad\n\tstatus code: 400, request id: r1"},
      {"simple switch does not shorten the 200 case", 200,
       R"({"ResponseMetadata":{"RequestId":"r1","Error":{"Code":"InvalidParameter","Message":"bad"}}})", true,
       "InvalidParameter", "bad", 400, "r1", "InvalidParameter: bad\n\tstatus code: 400, request id: r1"},
      {"error status with envelope", 403,
       R"({"ResponseMetadata":{"RequestId":"r2","Error":{"CodeN":10,"Code":"AccessDenied","Message":"no"}}})", false,
       "AccessDenied", "no", 403, "r2", "AccessDenied: no\n\tstatus code: 403, request id: r2"},
      {"simple switch", 403,
       R"({"ResponseMetadata":{"RequestId":"r2","Error":{"Code":"AccessDenied","Message":"no"}}})", true,
       "AccessDenied", "no", 403, "r2", "AccessDenied"},
      {"simple error form", 502, R"({"HTTPCode":502,"errorcode":"BadGateway","message":"upstream"})", false,
       "BadGateway", "upstream", 502, "", "BadGateway: upstream\n\tstatus code: 502, request id: "},
      {"envelope without error part", 500, R"({"ResponseMetadata":{"RequestId":"r3"}})", false, "", "", 500, "r3",
       ": \n\tstatus code: 500, request id: r3"},
  };
  for (const auto& c : cases) {
    // Replaces the answer before the request goes out, so each case meets its own body on the
    // shared server.
    srv_.Respond(c.status, c.body);
    Call call;
    if (c.simple_error) call.cfg.WithSimpleError(true);
    AssumeRoleOutput out;
    request::Request r = Make(call, {}, protocol::Shape::Of(&out));
    kit::Error err = r.Send();
    ASSERT_TRUE(err) << c.name;
    // Gives null for an error that is not a request failure, so it has to be asserted before the
    // accessors are used.
    const auto* failure = nubivoerr::AsRequestFailure(err);
    ASSERT_NE(failure, nullptr) << c.name << ": " << err.Message();
    EXPECT_EQ(failure->Code(), c.code) << c.name;
    EXPECT_EQ(failure->Message(), c.message) << c.name;
    EXPECT_EQ(failure->StatusCode(), c.want_status) << c.name;
    EXPECT_EQ(failure->RequestID(), c.request_id) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
    // The metadata reaches the output record even though the call failed, including for the simple
    // error form, which has no envelope and so leaves the request id empty.
    ASSERT_TRUE(out.Metadata) << c.name;
    EXPECT_EQ(out.Metadata->HTTPCode, c.status) << c.name;
    EXPECT_EQ(r.Metadata.RequestId, c.request_id) << c.name;
  }
}

TEST_F(QueryTest, UndecodableErrorAnswerIsPrinted) {
  // An HTML page, such as a proxy might send, is not JSON and cannot be decoded as an envelope.
  srv_.Respond(503, "<html><body>busy</body></html>");
  AssumeRoleOutput out;
  request::Request r = Make({}, {}, protocol::Shape::Of(&out));
  ::testing::internal::CaptureStdout();
  kit::Error err = r.Send();
  // The capture ends before the first assertion, so a failing one cannot leave standard output
  // captured for the tests that follow.
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(nubivoerr::AsRequestFailure(err), nullptr) << "the decoding failure itself, no status";
  EXPECT_EQ(printed, "Unmarshal err, " + err.Message() + "\n");
}

// The hook's error replaces the usual request failure completely: its text comes back without the
// status and request id lines.
TEST_F(QueryTest, CustomerErrorHookWins) {
  srv_.Respond(403, R"({"ResponseMetadata":{"RequestId":"r2","Error":{"Code":"AccessDenied","Message":"no"}}})");
  Call c;
  c.cfg.WithRegion("cn-x");
  c.cfg.WithCustomerUnmarshalError(
      [](const kit::Context&, const custom::RequestMetadata& m, const response::NubivoResponse& e) {
        // Both pointers may be followed here because the answer above carries metadata with an
        // error part.
        return kit::Error::New(m.Action + " " + m.Region + " " + e.ResponseMetadata->Error->Code);
      });
  AssumeRoleOutput out;
  request::Request r = Make(c, {}, protocol::Shape::Of(&out));
  EXPECT_EQ(r.Send().Message(), "AssumeRole cn-x AccessDenied");
}

// Without an output to fill, the body is not decoded, so invalid JSON does no harm: the failure
// has a fixed code and message and the real status. With an output record the same kind of body
// gives a decoding error, as in UndecodableErrorAnswerIsPrinted.
TEST_F(QueryTest, NoOutputRecordOnErrorStatus) {
  srv_.Respond(500, "not even JSON");
  request::Request r = Make({}, {}, {});
  kit::Error err = r.Send();
  const auto* failure = nubivoerr::AsRequestFailure(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Code(), "ServiceUnavailableException");
  EXPECT_EQ(failure->Message(), "service is unavailable");
  EXPECT_EQ(failure->StatusCode(), 500);
}

TEST_F(QueryTest, GenericOutputMap) {
  // The error part is present but its code is empty, which must still count as success.
  srv_.Respond(
      200, R"({"ResponseMetadata":{"RequestId":"r1","Error":{"Code":""}},"Result":{"Big":9007199254740993,"F":1.5}})");
  nubivoutil::Json m;
  request::Request r = Make({}, {}, &m);
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  EXPECT_EQ(m["ResponseMetadata"]["RequestId"], "r1") << "the map holds the whole envelope";
  EXPECT_EQ(m["Result"]["Big"].get<int64_t>(), 9007199254740993);

  Call c;
  c.cfg.WithForceJsonNumberDecode([](const kit::Context&, const custom::RequestInfo&) { return true; });
  nubivoutil::Json text;
  request::Request r2 = Make(c, {}, &text);
  ASSERT_FALSE(r2.Send()) << r2.Error.Message();
  // With the switch on, a generic map receives numbers as strings of their original digits, so
  // callers must not expect a JSON number.
  EXPECT_EQ(text["Result"]["Big"], "9007199254740993");
  EXPECT_EQ(text["Result"]["F"], "1.5");

  // The check for an error under a success status applies to generic maps as well as to records.
  srv_.Respond(200, R"({"ResponseMetadata":{"RequestId":"r1","Error":{"Code":"Throttling","Message":"slow"}}})");
  nubivoutil::Json failed;
  request::Request r3 = Make({}, {}, &failed);
  const auto* failure = nubivoerr::AsRequestFailure(r3.Send());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Code(), "Throttling");
  EXPECT_EQ(failure->StatusCode(), 400);

  // An array is valid JSON but no envelope, so it must fail and print the same line as unreadable
  // text.
  srv_.Respond(200, "[1,2]");
  nubivoutil::Json list;
  request::Request r4 = Make({}, {}, &list);
  ::testing::internal::CaptureStdout();
  kit::Error err = r4.Send();
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(printed, "Unmarshal err, " + err.Message() + "\n");
}

// Values are turned into text: 3 becomes "3", true becomes "true", and null is sent as "<nil>",
// escaped to %3Cnil%3E, instead of being dropped. No ClientToken is added to a generic map.
TEST_F(QueryTest, GenericParameterMap) {
  nubivoutil::Json params = {{"Name", "n"}, {"Count", 3}, {"On", true}, {"Gone", nullptr}};
  Call c;
  c.method = "GET";
  request::Request r = Make(c, &params, {});
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  EXPECT_EQ(OnlySeen().target, "/?Action=AssumeRole&Count=3&Gone=%3Cnil%3E&Name=n&On=true&Version=2018-01-01");
}

// For the service name "iot" the same answer can fill a record that mirrors the envelope, or an
// ordinary one that takes only the fields of Result.
TEST_F(QueryTest, IotAnswerShaper) {
  srv_.Respond(200, R"({"ResponseMetadata":{"RequestId":"r1"},"Result":{"Big":7}})");
  Call c;
  c.service = "iot";
  WholeOutput whole;
  request::Request r = Make(c, {}, protocol::Shape::Of(&whole));
  ASSERT_FALSE(r.Send()) << r.Error.Message();
  ASSERT_TRUE(whole.ResponseMetadata);
  EXPECT_EQ(whole.ResponseMetadata->RequestId, "r1");
  EXPECT_TRUE(whole.Result.is_object());

  AssumeRoleOutput out;
  request::Request r2 = Make(c, {}, protocol::Shape::Of(&out));
  ASSERT_FALSE(r2.Send()) << r2.Error.Message();
  EXPECT_EQ(out.Big, 7);
}

}  // namespace
}  // namespace nubivoquery
