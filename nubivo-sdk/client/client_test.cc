/*
 * Tests the client that New builds: which retry policy it takes, how long that policy waits and
 * when it retries, which debug-log handlers a log level adds, and what their output hides. Info,
 * Op and Failed make the inputs; Failed forges the state left by a failed attempt, so the retry
 * tests need no network. Only the masking test sends requests, through handlers it installs itself
 * and a loopback server with a fixed JSON answer. Config and handler lists are filled before New,
 * which works on copies of them.
 */
#include "nubivo-sdk/client/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "nubivo-sdk/corehandlers/corehandlers.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "testsupport/http_server.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// The default endpoint is never contacted: the one test that sends passes the loopback server's
// address instead. The service name "sts" and Op's default "AssumeRole" reappear in the dump
// headings checked below as "sts/AssumeRole".
custom::ClientInfo Info(std::string endpoint = "https://sts.example.test") {
  return custom::ClientInfo{"sts", "sts", "2018-01-01", std::move(endpoint), "", "cn-test-1"};
}

auto Op(std::string name = "AssumeRole") {
  return std::make_shared<request::Operation>(request::Operation{std::move(name), "POST", "/", nullptr, nullptr});
}

// A request whose latest attempt got `status` (with an optional
// Retry-After) and failed with `code`.
request::Request Failed(const Client& c, int status, const std::string& code, const std::string& retry_after = "",
                        int retry_count = 0) {
  request::Request r = c.NewRequest(Op(), {}, {});
  // A new request has no answer of its own here, so the response is made by hand; the status and
  // Retry-After it carries are inputs of the delay rules.
  r.HTTPResponse = std::make_shared<base::HttpResponse>();
  r.HTTPResponse->status = status;
  // An empty retry_after leaves the header out altogether, rather than sending it with an empty
  // value.
  if (!retry_after.empty()) r.HTTPResponse->header.Set("Retry-After", retry_after);
  r.Error = nubivoerr::NewRequestFailure(nubivoerr::New(code, "failed"), status, "req-1");
  // This is the n of the delay formula, the retries already made: 0 asks for the delay before the
  // first retry.
  r.RetryCount = retry_count;
  return r;
}

// The delay is random, so every row is drawn 200 times against a half-open range. A single draw
// could fall inside by luck even if the policy used the wrong minimum.
TEST(DefaultRetryerTest, DelayRanges) {
  Client c = New(nubivo::Config(), Info(), request::Handlers());
  struct Case {
    const char* name;
    int status;
    const char* code;
    const char* retry_after;
    int n;
    kit::Duration lo, hi;  // [lo, hi)
  };
  // No durations are configured, so the defaults apply. An ordinary failure at n=8 waits from 256
  // * 30 ms = 7680 ms up to twice that. At n=14, 16384 * 30 ms is 491.52 s, past the 300 s cap, so
  // the range becomes 150 s to 300 s. Throttled failures start at 500 ms and are past the cap by
  // n=12. The n=70 row needs the cap to hold where 2^70 no longer fits in 64 bits. Retry-After
  // shifts both bounds: 7 s plus 500 ms to 1 s gives 7.5 s to 8 s. The 502 row takes the throttle
  // minimum but ignores the header.
  const Case cases[] = {
      {"ordinary n=0", 500, "InternalError", "", 0, 30ms, 60ms},
      {"ordinary n=1", 500, "InternalError", "", 1, 60ms, 120ms},
      {"ordinary n=2", 500, "InternalError", "", 2, 120ms, 240ms},
      {"ordinary n=8", 500, "InternalError", "", 8, 7680ms, 15360ms},
      {"ordinary n=12", 500, "InternalError", "", 12, 122880ms, 245760ms},
      {"ordinary n=14", 500, "InternalError", "", 14, 150s, 300s},
      {"ordinary n=20", 500, "InternalError", "", 20, 150s, 300s},
      {"ordinary n=70", 500, "InternalError", "", 70, 150s, 300s},
      {"throttle n=0", 429, "Throttling", "", 0, 500ms, 1s},
      {"throttle n=1", 429, "Throttling", "", 1, 1s, 2s},
      {"throttle n=2", 429, "Throttling", "", 2, 2s, 4s},
      {"throttle n=8", 429, "Throttling", "", 8, 128s, 256s},
      {"throttle n=12", 429, "Throttling", "", 12, 150s, 300s},
      {"503 with Retry-After", 503, "ServiceUnavailable", "7", 0, 7500ms, 8s},
      {"429 with Retry-After", 429, "Throttling", "2", 0, 2500ms, 3s},
      {"502 ignores Retry-After", 502, "BadGateway", "7", 0, 500ms, 1s},
      {"fraction ignored", 503, "ServiceUnavailable", "1.5", 0, 500ms, 1s},
      {"date ignored", 503, "ServiceUnavailable", "Wed, 21 Oct 2015 07:28:00 GMT", 0, 500ms, 1s},
      {"ordinary 500 ignores Retry-After", 500, "InternalError", "7", 0, 30ms, 60ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    request::Request r = Failed(c, k.status, k.code, k.retry_after, k.n);
    for (int i = 0; i < 200; ++i) {
      kit::Duration d = c.Retryer->RetryRules(r);
      ASSERT_GE(d, k.lo);
      ASSERT_LT(d, k.hi);
    }
  }
}

TEST(DefaultRetryerTest, RetryCountsAndVerdicts) {
  // Unset and -1 retry 3 times; 0 switches retrying off.
  EXPECT_EQ(New(nubivo::Config(), Info(), {}).MaxRetries(), 3);
  EXPECT_EQ(New(nubivo::Config().WithMaxRetries(-1), Info(), {}).MaxRetries(), 3);
  EXPECT_EQ(New(nubivo::Config().WithMaxRetries(5), Info(), {}).MaxRetries(), 5);
  Client off = New(nubivo::Config().WithMaxRetries(0), Info(), {});
  // A throttled failure is retried under the default count, as shown below, so the refusal here
  // comes from the count of 0 alone.
  request::Request r = Failed(off, 429, "Throttling");
  EXPECT_FALSE(off.Retryer->ShouldRetry(r));
  EXPECT_EQ(off.Retryer->RetryRules(r), kit::Duration{});

  Client c = New(nubivo::Config(), Info(), {});
  request::Request throttled = Failed(c, 429, "Throttling");
  EXPECT_TRUE(c.Retryer->ShouldRetry(throttled));
  // A verdict set on the request outweighs the error's class in both directions: it stops the
  // retry of a 429 here and forces the retry of a 400 further down.
  throttled.Retryable = false;
  EXPECT_FALSE(c.Retryer->ShouldRetry(throttled));
  request::Request bad = Failed(c, 400, "InvalidParameter");
  EXPECT_FALSE(c.Retryer->ShouldRetry(bad));
  bad.Retryable = true;
  EXPECT_TRUE(c.Retryer->ShouldRetry(bad));
  request::Request server = Failed(c, 500, "InternalError");
  EXPECT_TRUE(c.Retryer->ShouldRetry(server));
}

TEST(ClientTest, ConfiguredRetryer) {
  auto logger = std::make_shared<nubivo::MemoryLogger>();
  auto mine = std::make_shared<DefaultRetryer>();
  mine->NumMaxRetries = 9;
  nubivo::Config cfg;
  // The pointer is converted to the base type before it is stored. The field also accepts the int
  // used below, so whether it holds a retryer is found out at run time, in New.
  cfg.Retryer = std::shared_ptr<request::Retryer>(mine);
  // Compares addresses: the client must share the caller's retryer, not hold a copy of it.
  EXPECT_EQ(New(cfg, Info(), {}).Retryer, mine);

  nubivo::Config wrong;
  wrong.Retryer = 42;
  wrong.WithLogger(logger);
  Client c = New(wrong, Info(), {});
  EXPECT_EQ(c.MaxRetries(), 3);
  // Exactly one entry is expected, so the replacement must be reported once and nothing else
  // logged while the client is built.
  ASSERT_EQ(logger->Entries().size(), 1u);
  EXPECT_EQ(logger->Entries()[0], "WARNING: int does not implement request.Retryer; using DefaultRetryer instead");
}

// Keeps the list's order, so the comparisons below check where a handler sits as well as that it
// is there.
std::vector<std::string> Names(const request::HandlerList& l) {
  std::vector<std::string> out;
  for (const auto& h : l.list()) out.push_back(h.Name);
  return out;
}

TEST(ClientTest, DebugHandlersByLevel) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<nubivo::LogLevelType> level;
    V send;
    V complete;
  };
  // The request dump has to come before the sending handler and the response dump after it, as
  // there is no answer to show until then.
  const V dumps{kLogRequestHandler, "base", kLogResponseHandler};
  // The output record goes to the Complete list instead of Send, so it is written once the request
  // has ended.
  const V records{kLogInputHandler, "base"};
  // 4096 is 0x1000, the debug bit, and 0x0fff is the highest number below it. 4098 adds 0x2, 4128
  // adds 0x20 and 4160 adds 0x40; the last two select the records in place of the dumps. Setting
  // both at once must still install a single input and a single output handler.
  const Case cases[] = {
      {std::nullopt, {"base"}, {}},
      {0x0fff, {"base"}, {}},
      {4096, dumps, {}},
      {4098, dumps, {}},
      {8192, dumps, {}},  // no debug bit, but above it as a number
      {4128, records, {kLogOutputHandler}},
      {4160, records, {kLogOutputHandler}},
      {4128 | 4160, records, {kLogOutputHandler}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.level.value_or(0));
    request::Handlers h;
    h.Send.PushBackNamed({"base", [](request::Request&) {}});
    nubivo::Config cfg;
    cfg.LogLevel = k.level;
    Client c = New(cfg, Info(), h);
    EXPECT_EQ(Names(c.Handlers.Send), k.send);
    EXPECT_EQ(Names(c.Handlers.Complete), k.complete);
    EXPECT_EQ(Names(h.Send), V{"base"});  // the caller's lists are copied
  }
}

// A full exchange with the loopback server at every debug level: the
// dumps and records are written and never show a secret.
TEST(ClientTest, DebugOutputMasksSecrets) {
  testsupport::RecordingServer srv;
  srv.Respond([](const testsupport::SeenRequest&) {
    return testsupport::Answer{
        200, R"({"ResponseMetadata":{"RequestId":"r1"},"Result":{"Credentials":{"AccessKeyId":"AKID",)"
             R"("SecretAccessKey":"answer-secret","SessionToken":"answer-token"},"Plaintext":"pt-1",)"
             R"("SecretValue":"sv-1"}})"};
  });
  // The server is shared by the four rounds, while logger, config and handlers are new in each, so
  // text from one level can't satisfy or break the checks of another.
  for (nubivo::LogLevelType level : {nubivo::LogLevelType{4096}, nubivo::LogLevelType{4098}, nubivo::LogLevelType{4128},
                                     nubivo::LogLevelType{4160}}) {
    SCOPED_TRACE(level);
    auto logger = std::make_shared<nubivo::MemoryLogger>();
    nubivo::Config cfg;
    cfg.WithLogLevel(level).WithLogger(logger);
    request::Handlers h;
    // Plants a different secret in the query, two headers, the body and the input record. The
    // values differ so that a failed search names the place that leaked.
    h.Build.PushBackNamed({"build", [](request::Request& r) {
                             r.HTTPRequest.url.raw_query = "Action=AssumeRole&SecretAccessKey=query-secret";
                             r.HTTPRequest.header.Set("Content-Type", "application/x-www-form-urlencoded");
                             r.HTTPRequest.header.Set("Authorization", "HMAC-SHA256 Signature=sig-1");
                             r.HTTPRequest.header.Set("X-Security-Token", "header-token");
                             r.SetStringBody("RoleTrn=trn%3Arole&SessionToken=body-token");
                             r.Input = nubivoutil::Json{{"RoleTrn", "trn:role"}, {"SessionToken", "input-token"}};
                           }});
    h.Send.PushBackNamed(corehandlers::SendHandler(osenv::Default()));
    // Without this step the output record would have no data, and the search for the answer's
    // secrets would prove little at the record levels.
    h.Unmarshal.PushBackNamed({"decode", [](request::Request& r) {
                                 nubivoutil::Json j = nubivoutil::Json::parse(r.HTTPResponse->body);
                                 r.Data = j["Result"];
                               }});
    Client c = New(cfg, Info(srv.BaseURL()), h);
    request::Request r = c.NewRequest(Op(), {}, {});
    ASSERT_FALSE(r.Send()) << r.Error.Message();
    // The dump read the body; the server still got it whole.
    EXPECT_EQ(srv.Seen().back().body, "RoleTrn=trn%3Arole&SessionToken=body-token");
    std::string all = logger->Text();
    EXPECT_FALSE(all.empty());
    // The access key ID "AKID" is not in this list: it is not masked, and the 4098 check below
    // relies on finding it.
    for (const char* secret : {"query-secret", "sig-1", "header-token", "body-token", "input-token", "answer-secret",
                               "answer-token", "pt-1", "sv-1"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    }
    if (level == 4096 || level == 4098) {
      EXPECT_NE(all.find("DEBUG: Request sts/AssumeRole Details:\n---[ REQUEST POST-SIGN ]"), std::string::npos);
      EXPECT_NE(all.find("DEBUG: Response sts/AssumeRole Details:\n---[ RESPONSE ]"), std::string::npos);
      EXPECT_NE(all.find("Authorization: ****"), std::string::npos);
    }
    if (level == 4098) {
      // Only the value is masked: the parameter's name and its harmless neighbour stay readable.
      EXPECT_NE(all.find("RoleTrn=trn%3Arole&SessionToken=****"), std::string::npos);
      EXPECT_NE(all.find("AKID"), std::string::npos);  // the body is there, masked
    }
    if (level == 4128) {
      EXPECT_NE(all.find(R"("Level":"INFO")"), std::string::npos);
    }
    if (level == 4160) {
      EXPECT_NE(all.find(R"("Level":"DEBUG")"), std::string::npos);
    }
    // Holds for 4128 and 4160, the two record levels. Finding the role shows that masking the
    // input record leaves its other members intact.
    if (level >= 4128) {
      EXPECT_NE(all.find(R"("Type":"Response")"), std::string::npos);
      EXPECT_NE(all.find("trn:role"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace client
