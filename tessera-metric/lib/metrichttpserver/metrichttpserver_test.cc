/*
 * Builds requests and response writers by hand, calls the library on them and compares what the
 * client would get with what reached the log. The fixture puts a collecting writer into the logger
 * for the length of a test, and Lines() reads the result back. The error tests follow one line
 * from Errorf to both places, first through a buffered response and then through a writer that can
 * cut its connection. The remaining tests pin the text of the client address and the request URI,
 * and the order in which form values are looked up.
 */
#include "lib/metrichttpserver/metrichttpserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/fasttime/fasttime_test_util.h"

namespace metrichttpserver {
namespace {

using testing::EndsWith;
using testing::HasSubstr;

// Collects the library's log lines while it lives.
class MetricHTTPServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The logger is initialised before its writer is replaced. The lambda captures this, so
    // TearDown has to put the previous writer back before the fixture is destroyed.
    logger::Init(fasttime::TestClock());
    prev_ = logger::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { logger::SetWriter(prev_); }
  // Returns a copy made under the lock, so a test can go through it without holding mu_.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Leaves query and post_form empty; a test that needs them fills them itself. "/x?id=q" gives
  // the path "/x"; without a "?" find returns npos and substr keeps the whole URI.
  static Request Get(std::string uri) {
    Request r;
    r.method = "GET";
    r.request_uri = uri;
    r.path = uri.substr(0, uri.find('?'));
    r.remote_addr = "127.0.0.1:5000";
    return r;
  }

 private:
  logger::Writer prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(MetricHTTPServerTest, ErrorfLogsAndAnswersTheLine) {
  Request r = Get("/metric/target_response?id=1");
  BufferedResponse w;
  Errorf(w, r, "{}", kit::Error::New("cannot find target for id=1"));  // the caller's line
  const std::string line =
      R"(remoteAddr: "127.0.0.1:5000"; requestURI: /metric/target_response?id=1; cannot find target for id=1)";
  EXPECT_EQ(w.status(), 400);
  // The answer is the logged line with a newline added, and nothing else.
  EXPECT_EQ(w.body(), line + "\n");
  EXPECT_EQ(w.sent_header().Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\twarn\t"));
  // The location travels in the Pattern made at the call, so the log entry names this test file
  // and not the library's source.
  EXPECT_THAT(lines[0], HasSubstr("lib/metrichttpserver/metrichttpserver_test.cc:"));
  EXPECT_THAT(lines[0], HasSubstr(line));
}

// A client's text cannot put a line of its own into the log: a line with
// control bytes is logged quoted; the answer keeps it as it is.
TEST_F(MetricHTTPServerTest, ErrorfLogsControlBytesQuoted) {
  Request r = Get("/metric/target_response?id=%0Aforged");
  BufferedResponse w;
  // The URI's %0A is three printable characters and is reported as received; the real newline and
  // tab come from this argument.
  Errorf(w, r, "cannot find target for id={}", "\nwarn\tforged");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr(R"("remoteAddr: \"127.0.0.1:5000\"; requestURI: /metric/target_response?id=%0Aforged; )"
                        R"(cannot find target for id=\nwarn\tforged")"));
  EXPECT_THAT(w.body(), EndsWith("cannot find target for id=\nwarn\tforged\n"));
}

TEST_F(MetricHTTPServerTest, ErrorfStatusFromTheFirstWrappedError) {
  const kit::Error plain = kit::Error::New("plain");
  // The status error is one level below the error passed to Errorf, so 503 is found only by
  // searching the chain.
  const kit::Error unavailable = kit::Errorf("fetch fail: {}", NewErrorWithStatusCode(plain, 503));
  const kit::Error teapot = NewErrorWithStatusCode(kit::Error::New("tea"), 418);
  struct Case {
    std::string name;
    int want;
    // Errorf is a template and the argument types differ from case to case, so each call is
    // wrapped in a lambda of one common type.
    std::function<void(BufferedResponse&, const Request&)> call;
  } cases[] = {
      {"no status", 400, [&](BufferedResponse& w, const Request& r) { Errorf(w, r, "{}", plain); }},
      {"wrapped", 503, [&](BufferedResponse& w, const Request& r) { Errorf(w, r, "{}", unavailable); }},
      {"first wins", 503, [&](BufferedResponse& w, const Request& r) { Errorf(w, r, "{} {}", unavailable, teapot); }},
      {"non-errors skipped", 418,
       [&](BufferedResponse& w, const Request& r) { Errorf(w, r, "{} {} {}", 7, "text", teapot); }},
      {"empty error skipped", 418,
       [&](BufferedResponse& w, const Request& r) { Errorf(w, r, "{}{}", kit::Error(), teapot); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case needs a new response, because BufferedResponse ignores a status set after its
    // headers were sent.
    BufferedResponse w;
    k.call(w, Get("/x"));
    EXPECT_EQ(w.status(), k.want);
  }
  // The error keeps its cause's text and the cause.
  EXPECT_EQ(unavailable.Message(), "fetch fail: plain");
  EXPECT_TRUE(kit::Is(unavailable, plain));
}

TEST_F(MetricHTTPServerTest, QuotedRemoteAddr) {
  Request r = Get("/x");
  EXPECT_EQ(GetQuotedRemoteAddr(r), R"("127.0.0.1:5000")");
  r.header.Add("X-Forwarded-For", "10.0.0.1");
  r.header.Add("X-Forwarded-For", "10.0.0.2");
  EXPECT_EQ(GetQuotedRemoteAddr(r), R"("127.0.0.1:5000, X-Forwarded-For: 10.0.0.1")");
  Request hostile = Get("/x");
  // The lower-case name also shows that the lookup ignores case. The quote and the newline must
  // come out escaped, or the value would end the literal or break the line.
  hostile.header.Add("x-forwarded-for", "<script>'\"\n");
  EXPECT_EQ(GetQuotedRemoteAddr(hostile), R"("127.0.0.1:5000, X-Forwarded-For: \u003cscript>\u0027\"\n")");
}

// In the second case the form is given out of order and comes back sorted by key, "a b" before
// "z", with the space as "+", "&" as %26 and both values of the repeated key in their order. An
// empty form adds no separator, and a PUT request's form is not appended.
TEST_F(MetricHTTPServerTest, RequestURIWithPostedForm) {
  struct Case {
    std::string method, uri;
    http::Values form;
    std::string want;
  } cases[] = {
      {"POST", "/x?a=1", {{"b", {"2"}}}, "/x?a=1&b=2"},
      {"POST", "/x", {{"z", {"1"}}, {"a b", {"x&y", "2"}}}, "/x?a+b=x%26y&a+b=2&z=1"},
      {"POST", "/x?a=1", {}, "/x?a=1"},
      {"GET", "/x?a=1", {{"b", {"2"}}}, "/x?a=1"},
      {"PUT", "/x", {{"b", {"2"}}}, "/x"},
  };
  for (const Case& k : cases) {
    Request r = Get(k.uri);
    r.method = k.method;
    r.post_form = k.form;
    EXPECT_EQ(GetRequestURI(r), k.want) << k.method << " " << k.uri;
  }
}

TEST_F(MetricHTTPServerTest, FormValueTakesTheBodyFirst) {
  Request r = Get("/x?id=q&only=query");
  // FormValue reads these two maps and not the URI text. "id" is in both, so the body's first
  // value wins; "only" falls through to the query.
  r.query = {{"id", {"q"}}, {"only", {"query"}}};
  r.post_form = {{"id", {"body", "body2"}}};
  EXPECT_EQ(r.FormValue("id"), "body");
  EXPECT_EQ(r.FormValue("only"), "query");
  EXPECT_EQ(r.FormValue("missing"), "");
}

// A connection that records what it was sent.
struct FakeConn : Conn {
  // The record belongs to the test, since the connection itself is handed over in a unique_ptr and
  // may be gone when the record is read.
  explicit FakeConn(std::string* sent) : sent(sent) {}
  kit::Error Write(std::string_view b) override {
    *sent += b;
    return {};
  }
  // The marker goes into the same string as the writes, so a test can tell that closing came last.
  kit::Error Close() override {
    *sent += "<closed>";
    return {};
  }
  std::string* sent;
};

// Once the headers went out, the error line is written into the body and
// the connection is cut, so the client cannot take the page for complete.
TEST_F(MetricHTTPServerTest, ErrorAfterHeadersAbortsTheConnection) {
  BufferedResponse inner;
  std::string sent;
  int hijacks = 0;
  ResponseWriterWithAbort w(inner, [&]() -> kit::Result<std::unique_ptr<Conn>> {
    ++hijacks;
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(&sent));
  });
  // This write sends the headers with status 200, so the later error can no longer change the
  // status. An error tests true, hence ASSERT_FALSE for success.
  ASSERT_FALSE(w.Write("partial page"));
  Errorf(w, Get("/x"), "{}", kit::Error::New("broken"));
  EXPECT_TRUE(w.aborted());
  EXPECT_EQ(inner.status(), 200);
  // The error line follows the partial page in the inner response, while the abort notice below
  // goes to the connection that was taken over.
  EXPECT_THAT(inner.body(), testing::StartsWith("partial page\nremoteAddr: "));
  EXPECT_THAT(inner.body(), EndsWith("; broken\n"));
  EXPECT_THAT(sent, HasSubstr("the connection has been aborted"));
  EXPECT_THAT(sent, EndsWith("<closed>"));
  // A repeated call must not take the connection over again: the count stays at 1 and a warning is
  // logged.
  w.Abort();
  EXPECT_EQ(hijacks, 1);
  EXPECT_THAT(Lines().back(), HasSubstr("cannot abort the connection, since it has been already aborted"));

  // Before the headers, Errorf answers plainly with its status.
  BufferedResponse inner2;
  ResponseWriterWithAbort fresh(inner2, nullptr);
  Errorf(fresh, Get("/x"), "{}", NewErrorWithStatusCode(kit::Error::New("busy"), 503));
  EXPECT_FALSE(fresh.aborted());
  EXPECT_EQ(inner2.status(), 503);

  // A failed take-over is logged; the connection stays.
  BufferedResponse inner3;
  ResponseWriterWithAbort stuck(
      inner3, []() -> kit::Result<std::unique_ptr<Conn>> { return kit::Error::New("not supported"); });
  // Abort may be called only after the headers were sent, so something is written first.
  ASSERT_FALSE(stuck.Write("x"));
  stuck.Abort();
  EXPECT_FALSE(stuck.aborted());
  EXPECT_THAT(Lines().back(), HasSubstr("cannot hijack response connection: not supported"));
}

}  // namespace
}  // namespace metrichttpserver
