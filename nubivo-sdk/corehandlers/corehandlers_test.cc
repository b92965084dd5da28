/*
 * Checks the built-in request handlers one at a time, by calling Fn on a hand-built request, and
 * together, by putting them into their lists and sending. Make builds most of the requests, with a
 * retryer of fixed answers and an endpoint that refuses connections unless a test gives its own.
 * Code turns the resulting Error into a string that the case tables can compare. Tests that need a
 * real exchange start a loopback server and pass its address in ClientInfo. In the age, deadline
 * and retry tests a fake clock or a SleepDelay hook replaces real waiting.
 */
#include "nubivo-sdk/corehandlers/corehandlers.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "kit/context.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/params.h"
#include "platform/http/error.h"
#include "nubivo-sdk/request/request.h"
#include "testsupport/http_server.h"
#include "testsupport/vars_env.h"

namespace corehandlers {
namespace {

// Pins the retry policy so that the expected numbers follow from it: three retries make four
// attempts, and a pause is two seconds. ShouldRetry leaves the verdict to the request's own
// classification of its error, so that classification is still exercised.
class FixedRetryer final : public request::Retryer {
 public:
  int MaxRetries() const override { return 3; }
  kit::Duration RetryRules(request::Request&) const override { return std::chrono::seconds(2); }
  bool ShouldRetry(request::Request& r) const override { return r.IsErrorRetryable() || r.IsErrorThrottle(); }
};

// Builds a request with no handlers in its lists, so a test runs just the handler it calls. An
// empty endpoint is replaced by port 1 of the loopback address; a test of a missing endpoint must
// therefore clear it after this call. The operation's name is what the metadata hook test expects
// as its Action.
request::Request Make(nubivo::Config cfg = {}, custom::ClientInfo info = {}) {
  auto op = std::make_shared<request::Operation>();
  op->Name = "AssumeRole";
  if (info.Endpoint.empty()) info.Endpoint = "http://127.0.0.1:1";
  return request::New(std::move(cfg), info, {}, std::make_shared<FixedRetryer>(), op, {}, {});
}

// Reduces an error to a comparable string: the code of an SDK error, "plain" for another kind of
// error, and the empty string for none. An empty expectation thus means success, and an error
// without an SDK type cannot pass for one.
std::string Code(const kit::Error& err) {
  const auto* sdk = nubivoerr::AsError(err);
  return sdk ? sdk->Code() : (err ? "plain" : "");
}

// The first row lacks both region and endpoint and expects MissingRegion, which fixes the order of
// the two checks. In the last two rows the region is unset, and the signing region or the hook is
// enough to pass, since Make supplies an endpoint.
TEST(CoreHandlersTest, ValidateEndpoint) {
  struct Case {
    const char* name;
    const char* signing_region;
    std::optional<std::string> region;
    bool dynamic_hook;
    bool empty_endpoint;
    const char* want;
  } cases[] = {
      {"nothing known, empty endpoint", "", std::nullopt, false, true, "MissingRegion"},
      {"empty region counts as none", "", "", false, false, "MissingRegion"},
      {"region, empty endpoint", "", "cn-north-1", false, true, "MissingEndpoint"},
      {"signing region", "cn-north-1", std::nullopt, false, false, ""},
      {"dynamic credentials hook", "", std::nullopt, true, false, ""},
  };
  for (const auto& c : cases) {
    nubivo::Config cfg;
    cfg.Region = c.region;
    // The hook returns an empty result because its presence alone lifts the need for a region.
    if (c.dynamic_hook) cfg.DynamicCredentials = [](const kit::Context&) { return nubivo::DynamicCredentialsResult{}; };
    custom::ClientInfo info;
    info.SigningRegion = c.signing_region;
    request::Request r = Make(cfg, info);
    // Cleared on the finished request, because Make would have filled in an empty endpoint.
    if (c.empty_endpoint) r.ClientInfo.Endpoint.clear();
    ValidateEndpointHandler().Fn(r);
    EXPECT_EQ(Code(r.Error), c.want) << c.name;
  }
}

// A readable positive header wins over the body: "12" stays although the body has 5 bytes. Without
// a header the body's size is used. A length that comes out as zero or below leaves no header, so
// "abc", counted as 0, loses its header even though "hello" has 5 bytes, and "-3" is removed.
TEST(CoreHandlersTest, ContentLength) {
  struct Case {
    const char* name;
    const char* header;  // nullptr: none
    const char* body;
    const char* want;  // nullptr: no header
  } cases[] = {
      {"body length", nullptr, "hello", "5"},
      {"empty body", nullptr, "", nullptr},
      {"unreadable header counts as 0", "abc", "hello", nullptr},
      {"header kept", "12", "hello", "12"},
      {"negative header removed", "-3", "", nullptr},
  };
  for (const auto& c : cases) {
    request::Request r = Make();
    r.SetBufferBody(c.body);
    if (c.header) r.HTTPRequest.header.Set("Content-Length", c.header);
    BuildContentLengthHandler().Fn(r);
    EXPECT_FALSE(r.Error) << c.name;
    // Values gives null for an absent header, so a removed header can be told from one that is
    // present but empty.
    const auto* v = r.HTTPRequest.header.Values("Content-Length");
    if (c.want) {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(v->front(), c.want) << c.name;
    } else {
      EXPECT_EQ(v, nullptr) << c.name;
    }
  }
}

// The first two rows sit one second either side of the five-minute limit. The third is an hour old
// and still must not be signed again, because its credentials are the shared empty cache.
TEST(CoreHandlersTest, ResignsOldRequests) {
  struct Case {
    const char* name;
    kit::Duration age;
    bool empty_credentials;
    int want_signs;
  } cases[] = {
      {"4m59s old", std::chrono::minutes(4) + std::chrono::seconds(59), false, 0},
      {"5m1s old", std::chrono::minutes(5) + std::chrono::seconds(1), false, 1},
      {"old, empty credentials", std::chrono::hours(1), true, 0},
  };
  for (const auto& c : cases) {
    kit::FakeClock clock;
    nubivo::Config cfg;
    // The empty cache is recognised by identity, so the row has to use that very object; another
    // cache with empty keys would not do. The other rows leave the credentials null, which does
    // not keep the second one from being signed again.
    cfg.Credentials = c.empty_credentials ? sdkcredentials::EmptyCredentials() : nullptr;
    auto op = std::make_shared<request::Operation>();
    custom::ClientInfo info;
    info.Endpoint = "http://127.0.0.1:1";
    request::Handlers handlers;
    int signs = 0;
    // Takes the place of a real signer and counts how often the Sign list is run.
    handlers.Sign.PushBack([&](request::Request&) { ++signs; });
    // New is called directly because Make takes neither handlers nor a clock. The request and the
    // test share this clock, so advancing it afterwards is what ages the request.
    request::Request r = request::New(cfg, info, handlers, std::make_shared<FixedRetryer>(), op, {}, {}, clock);
    clock.Advance(c.age);
    ValidateReqSigHandler().Fn(r);
    EXPECT_EQ(signs, c.want_signs) << c.name;
  }
}

// The core handlers in their lists against the loopback server: a 500 is
// tried up to the last attempt, every attempt with the whole body from its
// start and its length.
TEST(CoreHandlersTest, SendsAndRetriesAgainstLoopbackServer) {
  testsupport::RecordingServer srv;
  srv.Respond(500, "busy");
  std::vector<kit::Duration> slept;
  nubivo::Config cfg;
  cfg.Region = "cn-north-1";
  // Recording instead of sleeping keeps the two-second pauses out of the test's run time.
  cfg.SleepDelay = [&](kit::Duration d) { slept.push_back(d); };
  request::Handlers handlers;
  handlers.Validate.PushBackNamed(ValidateEndpointHandler());
  handlers.Sign.PushBackNamed(BuildContentLengthHandler());
  // Must stand before SendHandler in the same list, so that a stale request is signed again before
  // it goes out.
  handlers.Send.PushBackNamed(ValidateReqSigHandler());
  handlers.Send.PushBackNamed(SendHandler(osenv::Default()));
  handlers.ValidateResponse.PushBackNamed(ValidateResponseHandler());
  handlers.AfterRetry.PushBackNamed(AfterRetryHandler());
  auto op = std::make_shared<request::Operation>();
  op->Name = "AssumeRole";
  op->HTTPPath = "/sts";
  custom::ClientInfo info;
  info.Endpoint = srv.BaseURL();

  request::Request r = request::New(cfg, info, handlers, std::make_shared<FixedRetryer>(), op, {}, {});
  r.SetBufferBody("Action=AssumeRole&Version=2018-01-01");
  kit::Error err = r.Send();
  // The code comes from the status check, which runs on each 500; the error and answer of the last
  // attempt are what the caller gets.
  EXPECT_EQ(Code(err), "UnknownError");
  EXPECT_EQ(r.HTTPResponse->status, 500);
  EXPECT_EQ(r.RetryCount, 3);
  // A pause comes before a retry and none follows the last failure, so four attempts give three
  // pauses.
  EXPECT_EQ(slept.size(), 3u);
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 4u) << "first attempt and three retries";
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/sts");
    EXPECT_EQ(s.body, "Action=AssumeRole&Version=2018-01-01");
    auto length = s.headers.find("Content-Length");
    ASSERT_NE(length, s.headers.end());
    // The 17 bytes of "Action=AssumeRole", one for the ampersand and the 18 of
    // "Version=2018-01-01" make 36.
    EXPECT_EQ(length->second, "36");
  }

  srv.Respond(200, "{}");
  // The first request has used up its retries, so a new one is sent through the same handlers.
  request::Request ok = request::New(cfg, info, handlers, std::make_shared<FixedRetryer>(), op, {}, {});
  EXPECT_FALSE(ok.Send());
  EXPECT_EQ(ok.HTTPResponse->body, "{}");
  // A success takes a single attempt, which moves the server's count from four to five.
  EXPECT_EQ(srv.Seen().size(), 5u);
}

TEST(CoreHandlersTest, SendFailures) {
  // Nothing listens on port 1 of the loopback address (Make's endpoint).
  request::Request refused = Make();
  SendHandler(osenv::Default()).Fn(refused);
  EXPECT_EQ(Code(refused.Error), "RequestError");
  ASSERT_NE(refused.HTTPResponse, nullptr) << "a failed send leaves a status-0 answer";
  EXPECT_EQ(refused.HTTPResponse->status, 0);
  // A refused connection stays retryable, unlike the cancelled request below, although both leave
  // the send without an answer.
  EXPECT_TRUE(refused.IsErrorRetryable());

  request::Request cancelled = Make();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  // The context has ended before the send starts, so the result must be the cancellation even
  // though this endpoint would refuse the connection too.
  cancelled.SetContext(ctx);
  SendHandler(osenv::Default()).Fn(cancelled);
  EXPECT_EQ(Code(cancelled.Error), "RequestCanceled");
  EXPECT_EQ(cancelled.Retryable, false);
}

// A context cancelled or past its deadline while the server has not yet
// answered ends the exchange then, not when the server answers (the server
// holds both answers until the end of the test).
TEST(CoreHandlersTest, ContextEndsAnExchangeInProgress) {
  // Guards arrived and release, which the server's threads and the test share. The one condition
  // variable serves both directions, telling the test of an arrival and the held handlers of the
  // release; both sides wait with a predicate, so a wake-up meant for the other side does no harm.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  testsupport::LoopbackServer srv;
  srv.server().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  srv.Start();
  // Lets the held answers go before the server stops, however the test ends.
  struct Release {
    std::function<void()> fn;
    // Locals are destroyed in reverse order, so this runs before the server's destructor and while
    // the mutex and the condition variable still exist.
    ~Release() { fn(); }
  } release_at_end{[&] {
    // The flag is set under the lock, so a handler that has just tested it and is about to sleep
    // cannot miss the notification. A second run, from the destructor after ended has called it,
    // changes nothing.
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }};
  // Whether the send ended by itself; if not, the held answers go so that
  // it can end.
  auto ended = [&](const kit::Task& t) {
    // The task holds references to the test's locals, so it must have finished before the test
    // returns, on failure as well. The 30 seconds only bound a run that has gone wrong.
    if (t.JoinFor(std::chrono::seconds(30))) return true;
    release_at_end.fn();
    t.Join();
    return false;
  };
  // Counts arrivals since the start of the test, not per request: the second exchange waits for 2
  // because the first has already made it 1.
  auto wait_arrived = [&](int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return arrived >= n; });
  };

  custom::ClientInfo info;
  info.Endpoint = srv.BaseURL();
  request::Request cancelled = Make({}, info);
  cancelled.HTTPRequest.method = "POST";
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancelled.SetContext(ctx);
  // Fn blocks until the exchange ends, so it runs on a task of its own and leaves the test free to
  // cancel.
  kit::Task send = kit::Go("send", [&] { SendHandler(osenv::Default()).Fn(cancelled); });
  if (!wait_arrived(1)) {
    cancel();
    ended(send);
    FAIL() << "the request never reached the server";
  }
  // Cancelled only now that the server is known to hold the request; an earlier cancellation would
  // repeat the case in SendFailures.
  cancel();
  ASSERT_TRUE(ended(send)) << "the cancellation did not end the exchange";
  EXPECT_EQ(Code(cancelled.Error), "RequestCanceled");
  EXPECT_EQ(cancelled.Retryable, false);

  // A deadline long past by the time the server is reached.
  request::Request late = Make({}, info);
  late.HTTPRequest.method = "POST";
  kit::FakeClock clock;
  // The five seconds run on the fake clock, so the deadline cannot pass until the test advances it
  // by six.
  auto [timed, stop] = kit::WithTimeout(kit::Background(), std::chrono::seconds(5), clock);
  late.SetContext(timed);
  send = kit::Go("send", [&] { SendHandler(osenv::Default()).Fn(late); });
  if (!wait_arrived(2)) {
    stop();
    ended(send);
    FAIL() << "the request never reached the server";
  }
  clock.Advance(std::chrono::seconds(6));
  ASSERT_TRUE(ended(send)) << "the deadline did not end the exchange";
  EXPECT_EQ(Code(late.Error), "RequestCanceled");
  // A passed deadline shares the RequestCanceled code with a cancellation; the cause kept inside
  // the error is what tells them apart.
  EXPECT_TRUE(kit::Is(late.Error, kit::ErrDeadlineExceeded)) << late.Error.Message();
  stop();
}

// Redirects are followed unless the request turns it off; the answer
// judged is the last one.
TEST(CoreHandlersTest, SendFollowsRedirectsUnlessDisabled) {
  testsupport::RecordingServer srv;
  srv.Respond([](const testsupport::SeenRequest& r) {
    if (r.path == "/moved") return testsupport::Answer{302, "", {{"Location", "/here"}}};
    return testsupport::Answer{200, "here"};
  });
  custom::ClientInfo info;
  info.Endpoint = srv.BaseURL();
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    request::Request r = Make({}, info);
    r.HTTPRequest.method = "GET";
    // The path is set on the request itself, since the operation that Make builds has none.
    r.HTTPRequest.url = *base::Url::Parse(srv.BaseURL() + "/moved");
    r.DisableFollowRedirects = disable;
    SendHandler(osenv::Default()).Fn(r);
    ASSERT_FALSE(r.Error) << r.Error.Message();
    ASSERT_TRUE(r.HTTPResponse);
    EXPECT_EQ(r.HTTPResponse->status, disable ? 302 : 200);
  }
  // Following costs two requests, /moved and then /here, and not following costs one, so the two
  // rounds make three.
  EXPECT_EQ(srv.Seen().size(), 3u);
}

// A service that accepts and never answers costs one attempt the
// configured time limit, then fails as a retryable time-out.
TEST(CoreHandlersTest, SendEndsAtTheConfiguredTimeLimit) {
  testsupport::SilentListener silent;
  custom::ClientInfo info;
  info.Endpoint = silent.BaseURL();
  nubivo::Config cfg;
  // The listener accepts, so the 300 ms limit is meant to end the attempt, not the one-second
  // limit on connecting.
  cfg.WithTimeout(std::chrono::milliseconds(300)).WithConnectTimeout(std::chrono::seconds(1));
  request::Request r = Make(cfg, info);
  r.HTTPRequest.method = "POST";
  SendHandler(osenv::Default()).Fn(r);
  EXPECT_EQ(Code(r.Error), "RequestError");
  // RequestError also covers a refused connection, so the wrapped transport error is looked up to
  // show that this was a time-out.
  const auto* te = kit::As<http::TransportError>(r.Error);
  ASSERT_TRUE(te != nullptr) << r.Error.Message();
  EXPECT_EQ(te->failure(), http::TransportFailure::kTimeout);
  ASSERT_TRUE(r.HTTPResponse);
  EXPECT_EQ(r.HTTPResponse->status, 0);
}

TEST(CoreHandlersTest, ValidateResponse) {
  // Probes the upper edge, where 299 passes and 300 fails, and 0, the status that a failed
  // exchange leaves behind. Spelling out std::pair once gives the list its element type; the
  // braced entries after it are converted to that type.
  for (auto [status, ok] : {std::pair{0, false}, {100, true}, {200, true}, {299, true}, {300, false}, {500, false}}) {
    request::Request r = Make();
    r.HTTPResponse = std::make_shared<base::HttpResponse>();
    r.HTTPResponse->status = status;
    ValidateResponseHandler().Fn(r);
    EXPECT_EQ(Code(r.Error), ok ? "" : "UnknownError") << status;
  }
}

TEST(CoreHandlersTest, UserAgentTokens) {
  request::Request r = Make();
  SDKVersionUserAgentHandler().Fn(r);
  std::string ua = r.HTTPRequest.header.Get("User-Agent");
  // With position 0, rfind can match only at the very start, so this is a prefix test.
  EXPECT_EQ(ua.rfind("nubivo-sdk/1.1.7/(", 0), 0u) << ua;
  // The expected platform part ties this check to a Windows build for amd64.
  EXPECT_NE(ua.find("; windows; amd64)"), std::string::npos) << ua;

  testsupport::VarsEnv env;
  env.Set("NUVEXSTACK_EXECUTION_ENV", "");
  AddHostExecEnvUserAgentHandler(env).Fn(r);
  // A variable set to an empty text counts as not set, so the header stays as it was.
  EXPECT_EQ(r.HTTPRequest.header.Get("User-Agent"), ua);
  env.Set("NUVEXSTACK_EXECUTION_ENV", "batch");
  AddHostExecEnvUserAgentHandler(env).Fn(r);
  // The new token goes after the existing ones, separated by a space.
  EXPECT_EQ(r.HTTPRequest.header.Get("User-Agent"), ua + " exec-env/batch");
}

TEST(CoreHandlersTest, AfterRetry) {
  // With SleepDelay no real waiting happens, and a cancelled context does
  // not stop the retry.
  std::vector<kit::Duration> slept;
  nubivo::Config cfg;
  cfg.SleepDelay = [&](kit::Duration d) { slept.push_back(d); };
  request::Request r = Make(cfg);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  r.SetContext(ctx);
  // The request classifies this code as retryable, and FixedRetryer turns that into a retry.
  r.Error = nubivoerr::New("RequestTimeout", "m");
  AfterRetryHandler().Fn(r);
  EXPECT_EQ(r.Retryable, true);
  EXPECT_EQ(r.RetryCount, 1);
  // The error of the failed attempt is cleared once a retry is decided, so it does not carry over
  // into the next attempt.
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(slept, std::vector<kit::Duration>{std::chrono::seconds(2)});

  // Without it, the ended context cuts the wait short.
  request::Request waits = Make();
  waits.SetContext(ctx);
  waits.Error = nubivoerr::New("RequestTimeout", "m");
  AfterRetryHandler().Fn(waits);
  // The cancellation replaces the RequestTimeout that started the retry, and the retry that was
  // called off is not counted.
  EXPECT_EQ(Code(waits.Error), "RequestCanceled");
  EXPECT_EQ(waits.Retryable, false);
  EXPECT_EQ(waits.RetryCount, 0);

  // A failure that is not retryable is left alone.
  request::Request final_err = Make(cfg);
  final_err.Error = nubivoerr::New("AccessDenied", "m");
  AfterRetryHandler().Fn(final_err);
  // The verdict is recorded as false, while the error stays for the caller and the counter does
  // not move.
  EXPECT_EQ(final_err.Retryable, false);
  EXPECT_EQ(Code(final_err.Error), "AccessDenied");
  EXPECT_EQ(final_err.RetryCount, 0);
}

// An input record whose check passes or fails as the test chooses.
class Checked final : public request::Validator {
 public:
  explicit Checked(bool ok) : ok_(ok) {}
  kit::Error Validate() const override {
    // The collector is made in both cases; with nothing added, AsError gives no error, so a good
    // record needs no branch of its own. The name given here becomes the prefix of the field, as
    // in "DecryptInput.CiphertextBlob".
    request::ErrInvalidParams errs("DecryptInput");
    if (!ok_) errs.Add(request::NewErrParamRequired("CiphertextBlob"));
    return errs.AsError();
  }

 private:
  bool ok_;
};

TEST(CoreHandlersTest, ValidateParameters) {
  request::Request none = Make();
  ValidateParametersHandler().Fn(none);
  EXPECT_FALSE(none.Error) << "no parameters, nothing to check";

  request::Request ok = Make();
  // Converted to the base pointer type before it is stored, as that is the type the handler looks
  // for in Params.
  ok.Params = std::shared_ptr<request::Validator>(std::make_shared<Checked>(true));
  ValidateParametersHandler().Fn(ok);
  EXPECT_FALSE(ok.Error);

  request::Request bad = Make();
  bad.Params = std::shared_ptr<request::Validator>(std::make_shared<Checked>(false));
  ValidateParametersHandler().Fn(bad);
  EXPECT_EQ(Code(bad.Error), "InvalidParameter");
  EXPECT_NE(bad.Error.Message().find("missing required field, DecryptInput.CiphertextBlob."), std::string::npos)
      << bad.Error.Message();
}

// A status is read only from three digits at the very start: "301 response" gives 301, "30
// response" has a space in third place, and "x301 response" starts with a letter. The last two
// stay ordinary transport failures with status 0.
TEST(CoreHandlersTest, StatusInTheTransportFailureText) {
  struct Case {
    const char* detail;
    const char* want_error;
    int want_status;
    const char* want_text;
  } cases[] = {
      {"301 response missing Location header", "", 301, "Moved Permanently"},
      {"30 response", "RequestError", 0, ""},
      {"x301 response", "RequestError", 0, ""},
  };
  for (const auto& c : cases) {
    request::Request r = Make();
    HandleSendError(r, http::NewTransportError(http::TransportFailure::kOther, "GET", "http://h/", c.detail));
    EXPECT_EQ(Code(r.Error), c.want_error) << c.detail;
    ASSERT_NE(r.HTTPResponse, nullptr) << c.detail;
    EXPECT_EQ(r.HTTPResponse->status, c.want_status) << c.detail;
    EXPECT_EQ(r.HTTPResponse->status_text, c.want_text) << c.detail;
    // When the text supplies a status, Error is empty after HandleSendError, so the failure
    // surfaces only once the status check turns 301 into UnknownError.
    if (!*c.want_error) {
      ValidateResponseHandler().Fn(r);
      EXPECT_EQ(Code(r.Error), "UnknownError") << "the status check judges the made-up answer";
    }
  }
}

TEST(CoreHandlersTest, RedirectAnswerIsJudgedAsItIs) {
  testsupport::RecordingServer srv;
  // The 302 names no Location, so there is nothing to follow and the answer is the same with
  // redirects on or off. The send itself reports no error; rejecting the status is left to
  // ValidateResponse.
  srv.Respond(302, "");
  for (bool disable : {false, true}) {
    nubivo::Config cfg;
    custom::ClientInfo info;
    info.Endpoint = srv.BaseURL() + "/moved";
    request::Request r = Make(cfg, info);
    r.Operation->HTTPMethod = "GET";
    r.HTTPRequest.method = "GET";
    r.DisableFollowRedirects = disable;
    SendHandler(osenv::Default()).Fn(r);
    EXPECT_FALSE(r.Error);
    ASSERT_NE(r.HTTPResponse, nullptr);
    EXPECT_EQ(r.HTTPResponse->status, 302);
    EXPECT_EQ(r.HTTPRequest.body, nullptr) << "the empty body stays the request's";
    ValidateResponseHandler().Fn(r);
    EXPECT_EQ(Code(r.Error), "UnknownError");
  }
}

TEST(CoreHandlersTest, CustomerRequestHooks) {
  nubivo::Config cfg;
  cfg.WithRegion("cn-north-1");
  cfg.ExtendHttpRequest = [](const kit::Context&, base::HttpRequest& req) { req.header.Set("X-One", "1"); };
  custom::RequestMetadata seen;
  cfg.ExtendHttpRequestWithMeta = [&](const kit::Context&, base::HttpRequest& req, const custom::RequestMetadata& m) {
    seen = m;
    // Builds on the header set by the plain hook: "1" plus "2" gives "12", while the other order
    // would give just "2".
    req.header.Set("X-Two", req.header.Get("X-One") + "2");
  };
  custom::ClientInfo info;
  info.ServiceName = "sts";
  info.APIVersion = "2018-01-01";
  request::Request r = Make(cfg, info);
  CustomerRequestHandler().Fn(r);
  EXPECT_EQ(r.HTTPRequest.header.Get("X-Two"), "12") << "the plain hook runs first";
  // The metadata is gathered from three places: service and version from the client info, the
  // action from the operation's name, and the region from the configuration. Request is null
  // because Make passes no input record.
  EXPECT_EQ(seen.ServiceName, "sts");
  EXPECT_EQ(seen.Version, "2018-01-01");
  EXPECT_EQ(seen.Action, "AssumeRole");
  EXPECT_EQ(seen.Region, "cn-north-1");
  EXPECT_EQ(seen.Request, nullptr);
}

}  // namespace
}  // namespace corehandlers
