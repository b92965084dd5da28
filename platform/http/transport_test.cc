/*
 * Runs the transport against real loopback servers inside the test process and compares two views
 * of each exchange: the Response or error the caller gets, and the request the server recorded.
 * Ordinary exchanges use the recording and httplib servers; hand-written sockets stand in where
 * the exact bytes or the moment of closing matter. Failures fall into two groups that the tests
 * keep apart: without an answer, Do itself fails; once a status has arrived, Do succeeds and the
 * trouble is in body_error. Handlers run on other threads, so what they share with a test is
 * guarded by a mutex or read only after a join. The 10 s timeouts guard against a hang and are not
 * what is being measured.
 */
#include "platform/http/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/tasks.h"
#include "testsupport/free_port.h"
#include "testsupport/http_server.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Answer;
using testsupport::RecordingServer;
using testsupport::SeenRequest;

// Answers of a slow service: each request waits inside the server until the
// test opens the gate; the test waits for the request's arrival, not for
// time.
class Gate {
 public:
  // Counts the arrival before it waits, so WaitArrived returns while this request is still held.
  // The gate stays open once opened: a request that enters later passes straight through.
  void Enter() {
    std::unique_lock<std::mutex> l(mu_);
    ++arrived_;
    // Handlers and the test wait on the same condition variable for different conditions, so
    // notify_all is needed; notify_one could wake a waiter whose condition is still false.
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void WaitArrived(int n) {
    std::unique_lock<std::mutex> l(mu_);
    // arrived_ never goes down, so n counts the arrivals since the gate was made, not the requests
    // waiting now.
    cv_.wait(l, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// An HTTP server whose /slow answer is held back until the gate opens. Its destructor opens the
// gate first; a handler still parked in Enter would otherwise keep the server from stopping.
class SlowServer {
 public:
  SlowServer() {
    // The handler captures this, so a SlowServer has to stay where it was built. The route is
    // registered before Start, so no request can come in without it.
    server_.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Enter();
      res.set_content("late", "text/plain");
    });
    server_.Start();
  }
  ~SlowServer() { gate_.Open(); }  // before the server stops: it waits for its handlers
  std::string URL() const { return server_.BaseURL() + "/slow"; }
  Gate& gate() { return gate_; }

 private:
  // Declared before server_ and therefore destroyed after it: handlers that are still finishing
  // while the server stops find the gate's mutex alive.
  Gate gate_;
  testsupport::LoopbackServer server_;
};

// For tests where exactly one request must have arrived. A helper that returns a value cannot use
// ASSERT_EQ, so the size is checked with EXPECT_EQ and at() then throws on an empty list, where an
// index would be undefined behaviour.
SeenRequest Only(const std::vector<SeenRequest>& seen) {
  EXPECT_EQ(seen.size(), 1u);
  return seen.at(0);
}

TEST(TransportTest, SendsTheCallersFieldsAndBodyAndReadsTheAnswer) {
  RecordingServer server;
  server.Respond([](const SeenRequest&) { return Answer{201, "made", {{"X-Answer", "a"}, {"X-Empty", ""}}}; });
  // Request::body is only a view, so this string has to outlive both req and the later exchanges
  // that send req again.
  const std::string body = "k=v";
  Request req{.method = "POST",
              .url = server.BaseURL() + "/items?x=1",
              .header = {{"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Hashkey", ""}},
              .body = body};

  auto resp = Do(req, {.timeout = seconds(10)});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "made");
  // The declared length of "made", 4 bytes; an answer that declared none would give -1.
  EXPECT_EQ(resp->content_length, 4);
  EXPECT_EQ(Get(resp->header, "x-answer"), "a");
  // A field present without a value gives an empty string, an absent one gives nullopt; the next
  // line holds the other half of that distinction.
  EXPECT_EQ(Get(resp->header, "X-Empty"), "");
  EXPECT_EQ(Get(resp->header, "X-None"), std::nullopt);
  const SeenRequest seen = Only(server.Seen());
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/items?x=1");
  EXPECT_EQ(seen.body, "k=v");
  // The same name twice must go out as two fields in the caller's order, neither merged nor
  // overwritten. The count is asserted first because the next lines dereference both entries.
  auto [first, last] = seen.headers.equal_range("X-Multi");
  ASSERT_EQ(std::distance(first, last), 2);
  EXPECT_EQ(first->second, "a");
  EXPECT_EQ(std::next(first)->second, "b");
  EXPECT_EQ(seen.headers.count("Expect"), 0u);
  // The library's defaults go out unless turned off.
  EXPECT_EQ(seen.headers.find("Accept")->second, "*/*");
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/x-www-form-urlencoded");

  ASSERT_TRUE(Do(req, {.timeout = seconds(10), .default_fields = false}).ok());
  // Seen() grows with each exchange on this server, so the newest request is at the back.
  SeenRequest bare = server.Seen().back();
  EXPECT_EQ(bare.headers.count("Accept"), 0u);
  EXPECT_EQ(bare.headers.count("Content-Type"), 0u);
  // A caller's own Content-Type stays.
  req.header.push_back({"Content-Type", "application/json"});
  ASSERT_TRUE(Do(req, {.timeout = seconds(10), .default_fields = false}).ok());
  EXPECT_EQ(server.Seen().back().headers.find("Content-Type")->second, "application/json");
}

// The request as it went over the wire, read by a bare socket: the test
// server drops fields without a value.
std::string RawRequest(const Request& req) {
  // Plays the server by hand for one exchange: listens on a free port, lets Do run in a task,
  // reads the request up to the blank line and answers it. The socket listens before the task
  // starts, so the client can connect even if accept4 is called later.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  // The address was bound with port 0, so the kernel chose the port; getsockname writes it back
  // into a, from which the URL is built.
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Request to = req;
  to.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/raw";
  // The task borrows `to` by reference, which is why call.Join() must come before this function
  // returns.
  kit::Task call = kit::Go("raw-call", [&] { (void)Do(to, {.timeout = seconds(10)}); });
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  std::string got;
  char buf[4096];
  // TCP may deliver the header in several pieces, so reading goes on until the blank line shows up
  // in the collected text. A closed connection or a read error ends the loop with what has
  // arrived.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // A 204 has no body, so the client is done at the blank line and needs neither a Content-Length
  // nor a closed connection to see the end.
  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  EXPECT_EQ(write(c, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  call.Join();
  close(c);
  close(fd);
  return got;
}

TEST(TransportTest, FieldsWithoutAValueGoOutEmpty) {
  std::string raw = RawRequest({.header = {{"X-Hashkey", ""}, {"X-Set", "v"}}});
  // Matches the whole line, from the line break before it to the one after the colon: this fails
  // if the field is dropped and also if a space follows the colon.
  EXPECT_NE(raw.find("\r\nX-Hashkey:\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Set: v\r\n"), std::string::npos) << raw;
}

// An absent body reaches the server as an empty one whatever the method, and a DELETE may carry a
// body or not. The POST without a body must still complete.
TEST(TransportTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::optional<std::string_view> body;
    std::string want_body;
  } cases[] = {
      {"GET", std::nullopt, ""},    {"POST", std::nullopt, ""}, {"PUT", "p", "p"},
      {"DELETE", std::nullopt, ""}, {"DELETE", "d", "d"},
  };
  RecordingServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto resp = Do({.method = c.method, .url = server.BaseURL() + "/m", .body = c.body}, {.timeout = seconds(10)});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(server.Seen().back().method, c.method);
    EXPECT_EQ(server.Seen().back().body, c.want_body);
  }
}

TEST(TransportTest, AConnKeptReusesItsConnection) {
  testsupport::LoopbackServer server;
  server.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    // The answer is the client's own source port as the server sees it. Two equal answers mean
    // that both requests came over the same TCP connection.
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  server.Start();
  Conn conn;
  auto a = conn.Do({.url = server.BaseURL() + "/port"}, {.timeout = seconds(10)});
  auto b = conn.Do({.url = server.BaseURL() + "/port"}, {.timeout = seconds(10)});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->body, b->body);
  // A moved Conn keeps the connection; a new one opens its own.
  Conn moved = std::move(conn);
  EXPECT_EQ(moved.Do({.url = server.BaseURL() + "/port"}, {.timeout = seconds(10)})->body, a->body);
  // The connection of `moved` is still open here, so its source port is taken and the free Do's
  // own connection must show a different one.
  EXPECT_NE(Do({.url = server.BaseURL() + "/port"}, {.timeout = seconds(10)})->body, a->body);
}

// A kept Conn sets its options once: every exchange on it must still go out
// as its own request says, with nothing of the exchange before it (fields,
// body, method, the library's default fields, a context, a cap, a failure),
// on the connection it keeps.
TEST(TransportTest, AReusedConnCarriesNothingOfTheExchangeBefore) {
  struct Seen {
    std::string method, body, port;
    httplib::Headers headers;
  };
  // Guards seen: the handlers append to it on the server's threads while the test reads it.
  std::mutex mu;
  std::vector<Seen> seen;
  testsupport::LoopbackServer server;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back({req.method, req.body, std::to_string(req.remote_port), req.headers});
    res.set_content(req.path == "/big" ? std::string(64, 'b') : "ok", "text/plain");
  };
  // httplib serves a HEAD through the GET handlers, so this route records the HEAD case too, with
  // its method still HEAD.
  server.server().Get(".*", record);
  server.server().Post(".*", record);
  server.server().Put(".*", record);
  server.server().Delete(".*", record);
  // Well above the number of exchanges here, so the server does not end the connection on its own
  // request limit and a changed port can only come from the client's side.
  server.server().set_keep_alive_max_count(100);
  server.Start();
  const std::string base = server.BaseURL();

  // Despite its name this context is live during the first exchange, the only one that is given
  // it, and is ended right after. If the Conn kept watching it, the next exchange would fail as
  // cancelled.
  auto [cancelled, cancel] = kit::WithCancel(kit::Background());
  struct Case {
    const char* name;
    Request req;
    Options opts;
    std::string want_method;
    std::string want_body;
    bool want_body_error = false;
  };
  // The order matters: each case would show something left by the one before. The bare GET follows
  // a POST with a field and a body, the DELETE follows a HEAD, and the last GET fetches the same
  // 64 bytes that just broke a cap of 8, now with no cap set.
  Case cases[] = {
      {"a POST with a field and a body",
       {.method = "POST", .url = base + "/a", .header = {{"X-First", "1"}}, .body = "one"},
       {.timeout = seconds(10), .ctx = &cancelled},
       "POST",
       "one"},
      {"then a bare GET", {.url = base + "/b"}, {.timeout = seconds(10), .default_fields = false}, "GET", ""},
      {"a HEAD", {.method = "HEAD", .url = base + "/c"}, {.timeout = seconds(10)}, "HEAD", ""},
      {"a DELETE without a body after it",
       {.method = "DELETE", .url = base + "/d"},
       {.timeout = seconds(10)},
       "DELETE",
       ""},
      {"a PUT with its own field",
       {.method = "PUT", .url = base + "/e", .header = {{"X-Put", "p"}}, .body = "p"},
       {.timeout = seconds(10)},
       "PUT",
       "p"},
      {"an answer over the cap", {.url = base + "/big"}, {.timeout = seconds(10), .max_body = 8}, "GET", "", true},
      {"a GET after the failure", {.url = base + "/big"}, {}, "GET", ""},
  };
  Conn conn;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto resp = conn.Do(c.req, c.opts);
    // The context of the first exchange ends after it: no later one may
    // still watch it.
    if (i == 0) cancel();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(static_cast<bool>(resp->body_error), c.want_body_error) << resp->body_error.Message();
    // Only GET answers have their body compared; a HEAD answer has none although its handler set
    // "ok".
    if (!c.want_body_error && c.want_method == "GET") {
      EXPECT_EQ(resp->body, c.req.url.ends_with("/big") ? std::string(64, 'b') : "ok");
    }
    std::lock_guard<std::mutex> l(mu);
    // Exactly one more request per exchange: a silent second attempt by the client would make the
    // count run ahead of i.
    ASSERT_EQ(seen.size(), i + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.want_method);
    EXPECT_EQ(s.body, c.want_body);
    // X-First belongs to case 0 and X-Put to case 4; seeing either in another case means a field
    // leaked from an earlier exchange.
    EXPECT_EQ(s.headers.count("X-First"), i == 0 ? 1u : 0u);
    EXPECT_EQ(s.headers.count("X-Put"), i == 4 ? 1u : 0u);
    EXPECT_EQ(s.headers.count("Accept"), c.opts.default_fields ? 1u : 0u);
    // One connection throughout, up to the failed exchange, which closes it.
    if (i > 0 && i < 6) {
      EXPECT_EQ(s.port, seen.front().port);
    }
  }

  // A failure without an answer reports no status of the exchange before,
  // and the next exchange none of the failure.
  auto refused = conn.Do({.url = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/x"}, {});
  EXPECT_FALSE(refused.ok());
  auto again = conn.Do({.url = base + "/b"}, {});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->status, 200);
  EXPECT_FALSE(again->body_error);
}

// A kept Conn writes each exchange's header lines into the room of the
// one before: more fields, then fewer, shorter values after longer ones,
// none at all and then many more than before; the peer sees exactly the
// fields of each exchange, never one left from an earlier one.
TEST(TransportTest, AReusedConnSendsExactlyTheFieldsOfEachExchange) {
  RecordingServer server;
  const std::string long_value(300, 'v');
  Fields many;
  // Forty names with values from "0" to "308841" (39 * 7919), so the lines differ in length and
  // need far more room than the cases before them.
  for (int i = 0; i < 40; ++i) many.push_back({"X-Many-" + std::to_string(i), std::to_string(i * 7919)});
  struct Case {
    const char* name;
    Fields header;
    bool default_fields = true;
  } cases[] = {
      {"long values and an empty one", {{"X-A", long_value}, {"X-B", "b"}, {"X-C", "c"}, {"X-D", ""}}},
      {"fewer and shorter", {{"X-A", "a"}}, false},
      {"none", {}},
      {"a name twice", {{"X-B", "2"}, {"X-B", "3"}}, false},
      {"many more than before", many},
      {"one again", {{"X-C", "last"}}},
  };
  // Keeps just the test's own X- fields, leaving out those the library adds, such as Host. Both
  // this list and the wanted one are sorted, so the order of the server's map does not count,
  // while a name sent twice still has to appear twice.
  auto own_fields = [](const httplib::Headers& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : headers) {
      if (name.starts_with("X-")) out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  Conn conn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = conn.Do({.method = "POST", .url = server.BaseURL() + "/f", .header = c.header, .body = "b"},
                        {.timeout = seconds(10), .default_fields = c.default_fields});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::vector<std::pair<std::string, std::string>> want;
    // The test server drops fields without a value.
    for (const Field& f : c.header) {
      // For the first case this leaves X-A, X-B and X-C; X-D has no value and is not expected
      // back.
      if (!f.value.empty()) want.emplace_back(f.name, f.value);
    }
    std::sort(want.begin(), want.end());
    const SeenRequest seen = server.Seen().back();
    EXPECT_EQ(own_fields(seen.headers), want);
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
    EXPECT_EQ(seen.headers.count("Accept"), c.default_fields ? 1u : 0u);
  }
  // One request per case in total, so no exchange was sent twice.
  EXPECT_EQ(server.Seen().size(), std::size(cases));
}

// A peer that answers each connection once, as if keeping it alive, and
// then closes it, as a server does with a connection idle past its limit.
class AnswerOnceThenClose {
 public:
  AnswerOnceThenClose() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set; the thread uses the other members at
    // once.
    serve_ = kit::Go("test/answer-once", [this] { Serve(); });
  }
  ~AnswerOnceThenClose() {
    shutdown(fd_, SHUT_RDWR);  // ends a waiting accept
    // Joined before the descriptor is closed, so Serve can never call accept4 on a number the
    // system has already given to another file.
    serve_.Join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits until `n` connections were answered and closed; their requests.
  std::vector<std::string> WaitClosed(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  // Takes one connection at a time until accept4 fails, which the destructor brings about. Each
  // connection gets one answer and is closed.
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The length of the whole request, unknown (npos) until the blank line has been seen; until
      // then the loop reads on whatever has arrived.
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (size_t end = req.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          // Header, 4 bytes of blank line, then the declared body. "Content-Length: " is 16
          // characters long, and stoul stops at the line break after the digits: for the body
          // "one" the result is end + 4 + 3. A match past `end` lies in the body and is ignored;
          // without the field the body counts as empty.
          want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      std::lock_guard<std::mutex> l(mu_);
      // The body is the number of requests answered before this one: "0" on the first connection,
      // "1" on the second. The client can tell from it which connection served it.
      const std::string body = std::to_string(requests_.size());
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Closed before the request is recorded and the waiters are woken, so when WaitClosed(n)
      // returns, the n-th connection is already closed at this end.
      close(c);
      requests_.push_back(std::move(req));
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;  // guarded by mu_
  kit::Task serve_;
};

TEST(TransportTest, AConnectionThePeerClosedIsNotReused) {
  AnswerOnceThenClose peer;
  Conn conn;
  auto first = conn.Do({.method = "POST", .url = peer.URL(), .body = "one"}, {.timeout = seconds(10)});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->body, "0");
  // Without this wait the second request could go out while the first connection is still open,
  // and the test would not cover a connection found dead.
  peer.WaitClosed(1);
  // The kept connection is gone: the next exchange goes whole on a new one.
  auto second = conn.Do({.method = "POST", .url = peer.URL(), .body = "two"}, {.timeout = seconds(10)});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "1");
  std::vector<std::string> seen = peer.WaitClosed(2);
  // Two connections for two exchanges, and the second request ends in "two" right after its
  // header: the body was sent whole, with nothing of "one" in it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].ends_with("\r\n\r\ntwo")) << seen[1];
}

TEST(TransportTest, ASlowAnswerEndsAtTheTimeLimit) {
  SlowServer slow;
  // connect_timeout is far longer than timeout, so it is the limit on the whole exchange that ends
  // this one; the gate stays shut until the test is over.
  auto resp = Do({.url = slow.URL()}, {.timeout = milliseconds(200), .connect_timeout = seconds(10)});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(IsFailure(resp.error(), TransportFailure::kTimeout)) << resp.error().Message();
  EXPECT_EQ(AsTransportError(resp.error())->url(), slow.URL());

  // A context's deadline bounds the exchange as well, and says so.
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), milliseconds(200));
  // Here the context's 200 ms undercut the 10 s of the options. Both cases report kTimeout; only
  // the message tells that the context's deadline was the cause.
  resp = Do({.url = slow.URL()}, {.timeout = seconds(10), .ctx = &ctx});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(IsFailure(resp.error(), TransportFailure::kTimeout)) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("context deadline exceeded"), std::string::npos) << resp.error().Message();
}

TEST(TransportTest, CancellingTheContextEndsAnExchangeInProgress) {
  SlowServer slow;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  kit::Result<Response> got = kit::Error::New("not run");
  // No timeout is set, so only the cancellation can end this exchange. `got` is written by the
  // task and read after Join, which is why it needs no lock.
  kit::Task call = kit::Go("slow-call", [&] { got = Do({.url = slow.URL()}, {.ctx = &ctx}); });
  slow.gate().WaitArrived(1);  // the request is in the server's hands
  cancel();
  call.Join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsFailure(got.error(), TransportFailure::kCanceled)) << got.error().Message();
  EXPECT_NE(got.error().Message().find("context canceled"), std::string::npos) << got.error().Message();

  // An ended context sends nothing.
  RecordingServer server;
  auto resp = Do({.url = server.BaseURL() + "/"}, {.ctx = &ctx});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(IsFailure(resp.error(), TransportFailure::kCanceled));
  EXPECT_TRUE(server.Seen().empty());
}

TEST(TransportTest, BodiesOverTheCapFailAfterTheStatus) {
  struct Case {
    // A cap of 0 means none, and a body of exactly the cap still passes: 100 bytes under a cap of
    // 100 succeed, 101 fail.
    size_t size, cap;
    bool too_large;
  } cases[] = {
      {100, 0, false},
      {100, 100, false},
      {101, 100, true},
      {1 << 20, 1000, true},
  };
  RecordingServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, cap " << c.cap);
    server.Respond(200, std::string(c.size, 'x'));
    auto resp = Do({.url = server.BaseURL() + "/big"}, {.timeout = seconds(10), .max_body = c.cap});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    if (!c.too_large) {
      EXPECT_FALSE(resp->body_error) << resp->body_error.Message();
      EXPECT_EQ(resp->body.size(), c.size);
      continue;
    }
    EXPECT_TRUE(IsFailure(resp->body_error, TransportFailure::kTooLarge)) << resp->body_error.Message();
    EXPECT_EQ(AsTransportError(resp->body_error)->detail(),
              "response body exceeds " + std::to_string(c.cap) + " bytes");
    // What was read before the cap struck stays in body, but never more than the cap.
    EXPECT_LE(resp->body.size(), c.cap);
  }

  // A skipped body is read and dropped; it does not count against the cap.
  server.Respond(200, std::string(5000, 'x'));
  // 5000 bytes against a cap of 10 would fail if they were kept. The predicate is asked about the
  // status, so the 404 further down keeps its body and fields under the same kind of rule.
  auto skipped = Do({.url = server.BaseURL() + "/ok"},
                    {.timeout = seconds(10), .max_body = 10, .skip_body = [](int s) { return s == 200; }});
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->body_error);
  EXPECT_EQ(skipped->body, "");
  // Its fields go with it, the status and declared length stay.
  EXPECT_TRUE(skipped->header.empty());
  EXPECT_EQ(skipped->status, 200);
  EXPECT_EQ(skipped->content_length, 5000);
  server.Respond(404, "missing");
  auto kept =
      Do({.url = server.BaseURL() + "/no"}, {.timeout = seconds(10), .skip_body = [](int s) { return s == 200; }});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->body, "missing");
  EXPECT_FALSE(kept->header.empty());
}

// A body sink gets the body in pieces and the answer keeps none of it; the
// cap counts what the sink took, and the sink's own error ends the exchange.
TEST(TransportTest, ABodySinkTakesTheBodyInPieces) {
  RecordingServer server;
  // Counting numbers ("0,1,2,...") up to just over 1 MiB: a piece lost, repeated or out of order
  // changes the text, which a run of one character would not show.
  const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < (1 << 20); ++i) b += std::to_string(i) + ",";
    return b;
  }();
  server.Respond(200, body);
  std::string got;
  size_t pieces = 0, largest = 0;
  // Copies each piece, because the view is handed over for the call only. The empty error it
  // returns means "go on".
  auto sink = [&](std::string_view piece) -> kit::Error {
    got.append(piece);
    ++pieces;
    largest = std::max(largest, piece.size());
    return {};
  };
  auto resp = Do({.url = server.BaseURL() + "/big"}, {.timeout = seconds(10), .body_sink = sink});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_FALSE(resp->body_error) << resp->body_error.Message();
  EXPECT_EQ(resp->body, "") << "the answer holds no copy";
  EXPECT_EQ(got, body);
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(largest, size_t{64 * 1024});

  // The sink appends to got, so the first body must go before the cap is checked. The piece that
  // would pass 1000 bytes must not reach the sink in full.
  got.clear();
  resp = Do({.url = server.BaseURL() + "/big"}, {.timeout = seconds(10), .max_body = 1000, .body_sink = sink});
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(IsFailure(resp->body_error, TransportFailure::kTooLarge)) << resp->body_error.Message();
  EXPECT_LE(got.size(), 1000u);

  const kit::Error full = kit::Error::New("disk full");
  // The sink refuses the first piece. A status had arrived, so Do still succeeds, and body_error
  // carries the sink's own message, not a transport one.
  resp = Do({.url = server.BaseURL() + "/big"},
            {.timeout = seconds(10), .body_sink = [&](std::string_view) { return full; }});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body_error.Message(), "disk full");
}

Answer Redirect(int status, std::string location) { return Answer{status, "", {{"Location", std::move(location)}}}; }

TEST(TransportTest, RedirectsAreFollowedOnlyWhenAskedAndWithinTheLimit) {
  RecordingServer server;
  // /start leads to /hop and then /end, /loop leads back to itself, and /ftp leaves the allowed
  // schemes. The paths without a host stay on this server.
  server.Respond([](const SeenRequest& r) {
    if (r.path == "/start") return Redirect(302, "/hop");
    if (r.path == "/hop") return Redirect(307, "/end");
    if (r.path == "/loop") return Redirect(302, "/loop");
    if (r.path == "/ftp") return Redirect(302, "ftp://127.0.0.1/file");
    return Answer{200, "end"};
  });
  const Fields auth = {{"Authorization", "secret"}};

  auto kept = Do({.url = server.BaseURL() + "/start", .header = auth}, {.timeout = seconds(10)});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(Get(kept->header, "Location"), "/hop");
  // With following off the redirect is itself the answer, and /hop was never requested.
  EXPECT_EQ(server.Seen().size(), 1u);

  auto followed =
      Do({.url = server.BaseURL() + "/start", .header = auth}, {.timeout = seconds(10), .follow_redirects = true});
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "end");
  EXPECT_EQ(Get(followed->header, "Location"), std::nullopt);  // the last answer's fields
  std::vector<SeenRequest> seen = server.Seen();
  // One request from the exchange that did not follow, then /start, /hop and /end, so index 3 is
  // the last hop.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].path, "/end");
  EXPECT_EQ(seen[3].headers.find("Authorization")->second, "secret");  // the same host

  auto loop =
      Do({.url = server.BaseURL() + "/loop"}, {.timeout = seconds(10), .follow_redirects = true, .max_redirects = 3});
  // Running past max_redirects is a failure of Do: the caller gets an error and not the last 302.
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(IsFailure(loop.error(), TransportFailure::kOther)) << loop.error().Message();
  EXPECT_EQ(server.Seen().size(), 4u + 4u);  // the first request and three redirects

  auto ftp = Do({.url = server.BaseURL() + "/ftp"}, {.timeout = seconds(10), .follow_redirects = true});
  ASSERT_FALSE(ftp.ok());
  EXPECT_TRUE(IsFailure(ftp.error(), TransportFailure::kOther)) << ftp.error().Message();
}

TEST(TransportTest, CredentialsDoNotFollowARedirectToAnotherPort) {
  RecordingServer other;
  RecordingServer server;
  server.Respond([&](const SeenRequest&) { return Redirect(302, other.BaseURL() + "/there"); });
  // The target is another server on its own port, so Authorization must be dropped on the way.
  // X-Plain shows that the other fields still go along.
  auto resp = Do({.url = server.BaseURL() + "/", .header = {{"Authorization", "secret"}, {"X-Plain", "p"}}},
                 {.timeout = seconds(10), .follow_redirects = true});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  const SeenRequest seen = Only(other.Seen());
  EXPECT_EQ(seen.headers.count("Authorization"), 0u);
  EXPECT_EQ(seen.headers.find("X-Plain")->second, "p");
}

TEST(TransportTest, ProxyIsOnlyWhatTheCallerGives) {
  RecordingServer proxy;
  RecordingServer direct;
  // Both variables name a working proxy that records what it gets, so a transport that read the
  // environment would be caught by proxy.Seen().
  testsupport::ScopedEnv http_proxy("http_proxy", proxy.BaseURL().c_str());
  testsupport::ScopedEnv all_proxy("ALL_PROXY", proxy.BaseURL().c_str());

  ASSERT_TRUE(Do({.url = direct.BaseURL() + "/d"}, {.timeout = seconds(10)}).ok());
  EXPECT_EQ(direct.Seen().size(), 1u);
  EXPECT_TRUE(proxy.Seen().empty());

  // An exclusion for the very host being called: it must not override the proxy given in the
  // options, since the environment has no say either way.
  testsupport::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  ASSERT_TRUE(Do({.url = direct.BaseURL() + "/p"}, {.timeout = seconds(10), .proxy = proxy.BaseURL()}).ok());
  // A request to a proxy names the full URL as its target, not just the path. The proxy here
  // answers by itself, so direct still has its single request.
  EXPECT_EQ(Only(proxy.Seen()).target, direct.BaseURL() + "/p");
  EXPECT_EQ(direct.Seen().size(), 1u);
}

TEST(TransportTest, FailuresWithoutAnAnswerHaveTheirClass) {
  int closed_port = 0;
  {
    // Starts a server only to learn a port and stops it at the end of the block, which leaves the
    // port with no listener to accept a connection.
    RecordingServer gone;
    closed_port = gone.port();
  }
  RecordingServer plain;
  struct Case {
    std::string name;
    std::string url;
    TransportFailure want;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", TransportFailure::kConnectionRefused},
      {"tls to a plain server", "https://" + plain.HostPort() + "/", TransportFailure::kTls},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(closed_port) + "/", TransportFailure::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Do({.method = "POST", .url = c.url}, {.timeout = seconds(10)});
    ASSERT_FALSE(resp.ok());
    const TransportError* te = AsTransportError(resp.error());
    ASSERT_NE(te, nullptr) << resp.error().Message();
    EXPECT_EQ(te->failure(), c.want) << resp.error().Message();
    // The error names the method and the URL as the caller gave them.
    EXPECT_EQ(te->op(), "POST");
    EXPECT_EQ(te->url(), c.url);
  }

  // A CA file that does not exist is a TLS failure too, not a silent
  // fall-back to the system's store.
  auto resp =
      Do({.url = "https://" + plain.HostPort() + "/"}, {.timeout = seconds(10), .ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(IsFailure(resp.error(), TransportFailure::kTls)) << resp.error().Message();
}

}  // namespace
}  // namespace http
