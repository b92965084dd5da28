#include "common/quillapi/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/timer.h"
#include "platform/http/error.h"
#include "tests/standin/standin.h"
#include "testsupport/http_server.h"

namespace quillapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so `url` must be valid. The method stays at the
// request's default.
HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.url = *base::Url::Parse(url);
  r.header.Set("x-quill-anonymous-identity", "anon");
  return r;
}

// Sends n requests at once; the stand-in holds them until all arrived, so
// the client needs n connections.
void SendTogether(HttpClient& client, standin::LogService& svc, int n) {
  // Set before the first thread starts: a request answered early would give its connection back
  // for another thread to reuse, and fewer than n would open.
  svc.HoldAnswers(static_cast<size_t>(n), seconds(20));
  std::vector<std::thread> threads;
  std::vector<int> status(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. Each
    // thread writes its own element of `status`, so no lock is needed.
    threads.emplace_back([&, i] {
      auto r = client.Do(Get(svc.BaseURL() + "/Health"), kit::Background());
      status[static_cast<size_t>(i)] = r ? r->status : -1;
    });
  }
  // Do releases its connection before it returns, so after the joins the idle counts are settled.
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
}

TEST(HttpClientTest, DefaultsAreTheServiceClientLimits) {
  ClientOptions o;
  EXPECT_EQ(o.max_idle_conns, 1000u);
  EXPECT_EQ(o.max_idle_conns_per_host, 50u);
  EXPECT_EQ(o.idle_conn_timeout, seconds(10));
  EXPECT_EQ(o.connect_timeout, seconds(10));
  EXPECT_EQ(o.keep_alive, seconds(10));
  EXPECT_EQ(o.timeout, seconds(60));
}

TEST(HttpClientTest, KeepsAtMostFiftyIdleConnectionsPerHostAndReusesThem) {
  standin::Options so;
  so.threads = 70;
  // Longer than the client's 10 seconds of idle time, so that the client's limits and not the
  // service decide which connections stay open.
  so.keep_alive_timeout = seconds(30);
  standin::LogService svc(so);
  HttpClient client;
  const std::string key = svc.BaseURL();

  SendTogether(client, svc, 60);
  EXPECT_EQ(svc.Connections(), 60u);
  // Of the 60 connections given back, 50 fill the host's list and the other 10 are closed; the
  // total limit of 1000 plays no part.
  EXPECT_EQ(client.IdleConnections(key), 50u);

  // Sequential requests reuse the idle connections: no new one opens.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Do(Get(key + "/Health"), kit::Background())->status, 200);
  // Each Do gives its connection back before the next one asks, so the count of connections ever
  // opened stays at 60.
  EXPECT_EQ(svc.Connections(), 60u);
  client.CloseIdleConnections();
  EXPECT_EQ(client.IdleConnections(), 0u);
}

TEST(HttpClientTest, TotalIdleLimitSpansHostsAndIdleConnectionsExpire) {
  // Declared before the client so that it outlives it, as ClientOptions::clock requires.
  kit::FakeClock clock;
  ClientOptions o;
  o.max_idle_conns = 6;
  o.max_idle_conns_per_host = 4;
  o.clock = &clock;
  HttpClient client(o);
  standin::LogService a, b;

  SendTogether(client, a, 5);
  SendTogether(client, b, 5);
  // Host a keeps 4 of its 5 by the limit per host. That leaves room for 6 - 4 = 2 of host b's,
  // although b alone could keep 4.
  EXPECT_EQ(client.IdleConnections(a.BaseURL()), 4u);
  EXPECT_EQ(client.IdleConnections(b.BaseURL()), 2u);

  clock.Advance(seconds(9));
  // Counting sweeps the pool but does not renew the idle time, so the 9 seconds still count in the
  // next step.
  EXPECT_EQ(client.IdleConnections(), 6u);
  clock.Advance(seconds(1));
  // 9 + 1 = 10 seconds is no longer less than the time-out, so all six connections go.
  EXPECT_EQ(client.IdleConnections(), 0u);
}

TEST(HttpClientTest, SendsTheBorrowedBodyAsItIsWithoutProxyOrCompression) {
  // A client that followed these variables would send to port 1 instead of to the service.
  testsupport::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
  testsupport::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  standin::LogService svc;
  HttpClient client;
  std::vector<uint8_t> body(1 << 20);
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. The pattern runs through all 256
  // values, zero bytes included, so a body cut at a zero or treated as text would not compare
  // equal.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  HttpRequest r = Get(svc.BaseURL() + "/TesseraHeartbeat");
  r.method = "POST";
  r.header.Set("Content-MD5",
               standin::UpperHexMd5(std::string_view(reinterpret_cast<char*>(body.data()), body.size())));
  r.borrowed_body = std::span<const uint8_t>(body);
  auto resp = client.Do(r, kit::Background());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_FALSE(resp->header.Get("X-Quill-Requestid").empty());
  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), body.size());
  // The received bytes are chars, which may be signed: without the cast, 255 would be compared
  // with -1.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), seen[0].body.begin(), seen[0].body.end(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  EXPECT_FALSE(seen[0].HasHeader("Accept-Encoding"));
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
  EXPECT_FALSE(seen[0].HasHeader("Proxy-Connection"));
}

// A request filled again for each send (as the put_logs sender's is) goes
// out as it is each time: nothing of the URL, fields or body of the send
// before it is left in what the transport was handed.
TEST(HttpClientTest, ARequestFilledAgainSendsOnlyWhatItHoldsNow) {
  standin::LogService svc;
  HttpClient client;
  const std::string long_body(3000, 'L');
  const std::string short_body = "s";
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string* body;
    std::string want_target;
  } cases[] = {
      {"a POST with a query, two fields and a long body",
       "POST",
       svc.BaseURL() + "/TesseraHeartbeat?topic_id=a-long-topic-name",
       {{"X-Extra-A", "aaaaaaaaaaaaaaaaaaaa"}, {"X-Extra-B", "b"}},
       &long_body,
       "/TesseraHeartbeat?topic_id=a-long-topic-name"},
      {"a GET without query, fields or body", "GET", svc.BaseURL() + "/Health", {}, nullptr, "/Health"},
      {"a POST with one shorter field and a short body",
       "POST",
       svc.BaseURL() + "/TesseraHeartbeat",
       {{"X-Extra-B", "2"}},
       &short_body,
       "/TesseraHeartbeat"},
  };
  // One request serves all cases, so its `wire` is carried over from send to send.
  HttpRequest r;
  // The order matters: the long case fills the request, the bare GET must then drop query, fields
  // and body, and the last POST must arrive as the single byte "s" with nothing of the 3000
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.method = c.method;
    r.url = *base::Url::Parse(c.url);
    r.header.Clear();
    r.header.Set("x-quill-anonymous-identity", "anon");
    for (const auto& [name, value] : c.fields) r.header.Set(name, value);
    r.borrowed_body.reset();
    if (c.body) {
      r.header.Set("Content-MD5", standin::UpperHexMd5(*c.body));
      r.borrowed_body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.body->data()), c.body->size());
    }
    auto resp = client.Do(r, kit::Background());
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200) << resp->body;
    const standin::Arrival seen = svc.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.want_target);
    EXPECT_EQ(seen.body, c.body ? *c.body : "");
    EXPECT_EQ(seen.HasHeader("Content-MD5"), c.body != nullptr);
    for (const char* name : {"X-Extra-A", "X-Extra-B"}) {
      // Stays empty for a field the case does not set. In the last case X-Extra-A must thus be
      // empty and X-Extra-B must be "2", not the "b" of the first.
      std::string want;
      for (const auto& [n, v] : c.fields) {
        if (n == name) want = v;
      }
      EXPECT_EQ(seen.Header(name), want) << name;
    }
  }
  EXPECT_EQ(svc.Requests().size(), std::size(cases));
}

TEST(HttpClientTest, SkipsTheBodyOfAnOkAnswerOnlyWhenAsked) {
  standin::LogService svc;
  HttpClient client;
  auto read = client.Do(Get(svc.BaseURL() + "/Health"), kit::Background(), ReadBody::kUnlessOk);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "");
  EXPECT_TRUE(read->header.empty());
  // Same mode, but the status is 404: body and header must both be kept.
  auto failed = client.Do(Get(svc.BaseURL() + "/nothing"), kit::Background(), ReadBody::kUnlessOk);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 404);
  EXPECT_NE(failed->body.find("NotFound"), std::string::npos);
  EXPECT_FALSE(failed->header.empty());
  auto kept = client.Do(Get(svc.BaseURL() + "/Health"), kit::Background(), ReadBody::kAlways);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->header.empty());
}

TEST(HttpClientTest, FailsWithATransportErrorWhenNoAnswerComes) {
  HttpClient client;
  int closed_port = 0;
  {
    // Started and destroyed at once to learn a port on which nothing listens any more.
    standin::LogService gone;
    closed_port = gone.port();
  }
  auto refused = client.Do(Get("http://127.0.0.1:" + std::to_string(closed_port) + "/Health"), kit::Background());
  ASSERT_FALSE(refused);
  ASSERT_NE(http::AsTransportError(refused.error()), nullptr);

  auto canceled = kit::WithCancel(kit::Background());
  // Canceled before Do starts, so the request must never reach the service, as the last check
  // confirms.
  canceled.cancel();
  standin::LogService svc;
  auto r = client.Do(Get(svc.BaseURL() + "/Health"), canceled.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(http::AsTransportError(r.error())->failure(), http::TransportFailure::kCanceled);
  EXPECT_TRUE(svc.Requests().empty());
}

}  // namespace
}  // namespace quillapi
