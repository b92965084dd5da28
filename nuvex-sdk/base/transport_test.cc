/*
 * Checks redirects, time limits and cancellation of the shared transport against local servers.
 * Each test builds a form request with Post and sends it without a proxy, then examines the answer
 * or the error. Where redirects are involved, the requests the servers recorded show what really
 * went over the wire: how many there were, and which method, body and headers each one had.
 */
#include "nuvex-sdk/base/transport.h"

#include <gtest/gtest.h>

#include "kit/tasks.h"
#include "platform/http/error.h"
#include "testsupport/http_server.h"
#include "testsupport/vars_env.h"

namespace base {
namespace {

using http::AsTransportError;
using http::TransportError;
using http::TransportFailure;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Answer;
using testsupport::RecordingServer;
using testsupport::SeenRequest;

// An environment without proxy variables: every request goes direct.
osenv::Env& Direct() {
  // Static, so the reference handed out stays valid for the whole run; all tests share this one
  // environment.
  static testsupport::VarsEnv env;
  return env;
}

HttpRequest Post(const std::string& url, std::string body) {
  HttpRequest req;
  req.method = "POST";
  // `url` must be valid, as the parse result is dereferenced without a check.
  req.url = *Url::Parse(url);
  // A marker for the redirect tests: it must arrive again at the same host and be missing at
  // another one.
  req.header.Set("Authorization", "secret-signature");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::make_shared<BytesBody>(std::make_shared<const std::string>(std::move(body)));
  return req;
}

Answer Redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace("Location", std::move(location));
  return a;
}

// The first request is sent to /start and redirected with `status` to
// /dir/next?x=1 (relative to /dir/), which answers 200.
TEST(TransportTest, RedirectsGoOnAsTheStatusSays) {
  struct Case {
    int status;
    std::string method;  // of the second request
    std::string body;    // of the second request
  } cases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "a=1"}, {308, "POST", "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new server for each case, so that its record holds just the two requests of that case.
    RecordingServer server;
    server.Respond([&](const SeenRequest& r) {
      // Only the start path redirects. A wrongly resolved target would still get the 200 and end
      // the chain, and the mistake would show in the recorded target below.
      if (r.path == "/dir/start") return Redirect(c.status, "next?x=1");
      return Answer{200, "done"};
    });
    HttpRequest req = Post(server.BaseURL() + "/dir/start", "a=1");
    auto resp = SharedTransport().Do(req, DoOptions{.timeout = seconds(10), .follow_redirects = true}, Direct());
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "done");
    std::vector<SeenRequest> seen = server.Seen();
    // Stops the test here if the second request is missing, since seen[1] is read next.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].target, "/dir/next?x=1");
    EXPECT_EQ(seen[1].body, c.body);
    // The same host: the request's credentials go along.
    EXPECT_EQ(seen[1].headers.find("Authorization")->second, "secret-signature");
    // The caller's request is left as it was sent first.
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url.path, "/dir/start");
  }
}

TEST(TransportTest, RedirectAnswersAreReturnedAsTheyAreWhenNotFollowed) {
  RecordingServer server;
  server.Respond([](const SeenRequest&) { return Redirect(302, "/elsewhere"); });
  HttpRequest req = Post(server.BaseURL() + "/", "a=1");
  auto resp = SharedTransport().Do(req, DoOptions{.timeout = seconds(10)}, Direct());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/elsewhere");
  // One recorded request proves that the 302 was handed back and its target never asked for.
  EXPECT_EQ(server.Seen().size(), 1u);

  // Followed, a redirect without a target is returned as it is.
  server.Respond([](const SeenRequest&) { return Answer{301, "moved"}; });
  resp = SharedTransport().Do(req, DoOptions{.timeout = seconds(10), .follow_redirects = true}, Direct());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 301);
  // The record goes on across Respond: one request from the first half and one from this call. A
  // third would mean that something was followed.
  EXPECT_EQ(server.Seen().size(), 2u);
}

TEST(TransportTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  // Declared before `server`, whose handler refers to it, so it is destroyed after it. It gets no
  // answer of its own; the 200 expected below is the server's default.
  RecordingServer other;
  RecordingServer server;
  // "localhost" and "127.0.0.1" are different hosts to the client.
  server.Respond(
      [&](const SeenRequest&) { return Redirect(307, "http://localhost:" + std::to_string(other.port()) + "/there"); });
  HttpRequest req = Post(server.BaseURL() + "/", "a=1");
  auto resp = SharedTransport().Do(req, DoOptions{.timeout = seconds(10), .follow_redirects = true}, Direct());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  std::vector<SeenRequest> seen = other.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The redirect is a 307, so the body has to arrive at the new host with its Content-Type; only
  // the credentials are held back.
  EXPECT_EQ(seen[0].body, "a=1");
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

TEST(TransportTest, EndlessRedirectsStopAfterTen) {
  RecordingServer server;
  server.Respond([](const SeenRequest&) { return Redirect(302, "/again"); });
  HttpRequest req = Post(server.BaseURL() + "/", "");
  auto resp = SharedTransport().Do(req, DoOptions{.timeout = seconds(10), .follow_redirects = true}, Direct());
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("stopped after 10 redirects"), std::string::npos) << resp.error().Message();
  EXPECT_TRUE(AsTransportError(resp.error()) != nullptr);
  // The first request plus ten followed redirects make 11. The redirect in the eleventh answer is
  // the one that is refused.
  EXPECT_EQ(server.Seen().size(), 11u);

  // A Location that is no http URL ends the exchange with an error.
  server.Respond([](const SeenRequest&) { return Redirect(302, "ftp://127.0.0.1/file"); });
  resp = SharedTransport().Do(req, DoOptions{.timeout = seconds(10), .follow_redirects = true}, Direct());
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("unsupported protocol scheme"), std::string::npos) << resp.error().Message();
}

// A service that accepts the connection and never answers.
TEST(TransportTest, SilentServiceEndsAtTheTimeLimitOrTheContext) {
  testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  HttpRequest req = Post(silent.BaseURL() + "/", "a=1");

  // The service accepts the connection, so the generous connect limit of 10 s is not what ends
  // this call; the 300 ms for the whole exchange run out while waiting for the answer.
  auto resp =
      SharedTransport().Do(req, DoOptions{.timeout = milliseconds(300), .connect_timeout = seconds(10)}, Direct());
  ASSERT_FALSE(resp.ok());
  const TransportError* te = AsTransportError(resp.error());
  ASSERT_TRUE(te != nullptr) << resp.error().Message();
  EXPECT_EQ(te->failure(), TransportFailure::kTimeout);

  // Without a time limit, the context ends the exchange.
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  // A placeholder until the task stores its result; if the call never ran, this text would show up
  // in the failed check below.
  kit::Result<HttpResponse> got = kit::Error::New("not run");
  // No timeout is set, so nothing but the context can end this exchange.
  kit::Task call = kit::Go("silent-call", [&] { got = SharedTransport().Do(req, DoOptions{.ctx = &ctx}, Direct()); });
  // This may happen before Do has started or while it is waiting; the outcome must be kCanceled
  // either way.
  cancel();
  // `got` is written by the task and must not be read before the join.
  call.Join();
  ASSERT_FALSE(got.ok());
  te = AsTransportError(got.error());
  ASSERT_TRUE(te != nullptr) << got.error().Message();
  EXPECT_EQ(te->failure(), TransportFailure::kCanceled);
}

}  // namespace
}  // namespace base
