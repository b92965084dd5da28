/*
 * Drives whole requests through Send without a network. A Fixture fills the handler lists with
 * counters and a scripted send handler that drains the body, records it and answers with the next
 * status; Make then builds requests from copies of those lists. Tests compare the run counts,
 * recorded bodies and final Error with what the send loop promises. The rest exercise the body
 * readers, the retry decision, host clean-up and copying directly.
 */
#include "nubivo-sdk/request/request.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "nubivo-sdk/nubivo/logger.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/params.h"

namespace request {
namespace {

// Retries without delay up to a fixed limit and leaves the verdict to the request's own
// classification, so the status a test scripts decides whether another attempt follows.
class FixedRetryer final : public Retryer {
 public:
  explicit FixedRetryer(int max) : max_(max) {}
  int MaxRetries() const override { return max_; }
  kit::Duration RetryRules(Request&) const override { return {}; }
  bool ShouldRetry(Request& r) const override { return r.IsErrorRetryable() || r.IsErrorThrottle(); }

 private:
  int max_;
};

class Lines final : public nubivo::Logger {
 public:
  // Keeps the first value of each call, so tests can compare whole lines; at(0) throws if a call
  // carries none.
  void Log(const std::vector<std::string>& values) override { lines.push_back(values.at(0)); }
  std::vector<std::string> lines;
};

// Counts what ran; the send handler answers with the statuses in turn and
// records the body each attempt sent.
struct Fixture {
  std::map<std::string, int> runs;
  std::vector<std::string> bodies;
  std::vector<int> statuses;  // one per attempt; the last repeats
  request::Handlers handlers;

  NamedHandler Count(const char* name) {
    // Captures this, as the send handler does: a Fixture has to outlive its requests, and a copy
    // of it would still count into the first one.
    return {name, [this, name](Request&) { ++runs[name]; }};
  }

  Fixture() {
    handlers.Validate.PushBackNamed(Count("validate"));
    handlers.Build.PushBackNamed(Count("build"));
    handlers.Sign.PushBackNamed(Count("sign"));
    // Stands in for the transport and sets a response on every run, which the status handler below
    // relies on.
    handlers.Send.PushBackNamed({"send", [this](Request& r) {
                                   ++runs["send"];
                                   std::string body;
                                   if (r.HTTPRequest.body) {
                                     std::array<char, 3> buf;  // small reads
                                     for (;;) {
                                       auto n = r.HTTPRequest.body->Read(buf);
                                       // A read of 0 bytes is the end of the body; an error stops
                                       // the loop the same way and leaves what was read so far.
                                       if (!n || *n == 0) break;
                                       body.append(buf.data(), *n);
                                     }
                                   }
                                   // One entry per attempt, an empty string when no body was sent.
                                   // It must come before the index is computed, which uses the
                                   // number of entries as the attempt number.
                                   bodies.push_back(body);
                                   r.HTTPResponse = std::make_shared<base::HttpResponse>();
                                   // With {503, 200} the third attempt gives min(3, 2) - 1 = 1, so
                                   // 200 repeats. With no statuses the subtraction wraps around,
                                   // but the next line then answers 200 without using the index.
                                   size_t i = std::min(bodies.size(), statuses.size()) - 1;
                                   r.HTTPResponse->status = statuses.empty() ? 200 : statuses[i];
                                 }});
    handlers.ValidateResponse.PushBackNamed({"status", [](Request& r) {
                                               // Only statuses from 300 up fail. Setting Error here
                                               // sends the attempt through UnmarshalError instead
                                               // of Unmarshal.
                                               if (r.HTTPResponse->status >= 300) {
                                                 r.Error = nubivoerr::New("ServerError", "failed");
                                               }
                                             }});
    handlers.UnmarshalError.PushBackNamed(Count("unmarshal error"));
    handlers.Unmarshal.PushBackNamed(Count("unmarshal"));
    handlers.Retry.PushBackNamed({"retry", [](Request& r) {
                                    // Decides only when nothing has been decided yet, which works
                                    // because each attempt starts with the verdict unset.
                                    if (!r.Retryable) r.Retryable = r.ShouldRetry();
                                  }});
    handlers.AfterRetry.PushBackNamed({"after retry", [](Request& r) {
                                         // WillRetry reads both RetryCount and Error, so it is
                                         // asked before either changes. Clearing Error is what
                                         // lets Send loop; with no retries left it stays set and
                                         // becomes the result.
                                         if (r.WillRetry()) {
                                           ++r.RetryCount;
                                           r.Error = {};
                                         }
                                       }});
    handlers.CompleteAttempt.PushBackNamed(Count("complete attempt"));
    handlers.Complete.PushBackNamed(Count("complete"));
  }

  // An empty method exercises the POST default. New copies the handler lists, so handlers added to
  // the fixture later do not reach a request already made.
  Request Make(std::string endpoint, std::string path = "/", std::string method = "", int max_retries = 3,
               nubivo::Config cfg = {}) {
    auto op = std::make_shared<Operation>();
    op->Name = "AssumeRole";
    op->HTTPMethod = std::move(method);
    op->HTTPPath = std::move(path);
    custom::ClientInfo info;
    info.ServiceName = "sts";
    info.Endpoint = std::move(endpoint);
    return New(std::move(cfg), info, handlers, std::make_shared<FixedRetryer>(max_retries), op, {}, {});
  }
};

// The call fails before any attempt, so no Before hook runs, yet both After hooks do, and the
// Complete list runs once.
TEST(RequestTest, InvalidEndpointStillCompletes) {
  Fixture f;
  int befores = 0, afters = 0;
  bool after_got_value = true;
  nubivo::Config cfg;
  cfg.Interceptors.push_back({[&](const custom::RequestInfo&) { return std::any(++befores); },
                              [&](const custom::RequestInfo&, const std::any& v) {
                                ++afters;
                                after_got_value = v.has_value();
                              }});
  // Has no Before, which Send and its completion step have to accept.
  cfg.Interceptors.push_back({nullptr, [&](const custom::RequestInfo&, const std::any&) { ++afters; }});
  Request r = f.Make("no scheme here", "/", "", 3, cfg);
  kit::Error err = r.Send();
  ASSERT_NE(nubivoerr::AsError(err), nullptr);
  EXPECT_EQ(nubivoerr::AsError(err)->Code(), "InvalidEndpointURL");
  EXPECT_EQ(nubivoerr::AsError(err)->Message(), "invalid endpoint uri");
  EXPECT_TRUE(nubivoerr::AsError(err)->OrigErr());
  EXPECT_EQ(f.runs["send"], 0);
  EXPECT_EQ(f.runs["validate"], 0);
  EXPECT_EQ(f.runs["complete"], 1);
  EXPECT_EQ(befores, 0);
  EXPECT_EQ(afters, 2);
  // No Before stored anything, so After receives an empty value.
  EXPECT_FALSE(after_got_value);
}

// With a limit of 3 and a lasting 500, the retry count climbs from 0 to 3 over four attempts.
// Signing repeats for each of them, validating and building do not.
TEST(RequestTest, ServerErrorRetriedToTheLastAttemptWithTheBodyReplayed) {
  Fixture f;
  f.statuses = {500};
  std::vector<int> before_values;
  int after_value = -1;
  nubivo::Config cfg;
  int attempt = 0;
  // Before returns the attempt number, so the value After receives tells which attempt it came
  // from.
  cfg.Interceptors.push_back({[&](const custom::RequestInfo&) { return std::any(++attempt); },
                              [&](const custom::RequestInfo&, const std::any& v) {
                                after_value = v.has_value() ? std::any_cast<int>(v) : 0;
                              }});
  Request r = f.Make("http://127.0.0.1:1", "/", "", 3, cfg);
  r.SetBufferBody("Action=AssumeRole&Version=2018-01-01");
  kit::Error err = r.Send();
  ASSERT_NE(nubivoerr::AsError(err), nullptr);
  EXPECT_EQ(nubivoerr::AsError(err)->Code(), "ServerError");
  EXPECT_EQ(f.runs["send"], 4) << "first attempt and three retries";
  EXPECT_EQ(r.RetryCount, 3);
  EXPECT_EQ(f.runs["validate"], 1);
  EXPECT_EQ(f.runs["build"], 1);
  EXPECT_EQ(f.runs["sign"], 4);
  EXPECT_EQ(f.runs["unmarshal error"], 4);
  EXPECT_EQ(f.runs["complete attempt"], 4);
  EXPECT_EQ(f.runs["complete"], 1);
  EXPECT_EQ(after_value, 4) << "After sees what Before returned on the last attempt";
  for (const auto& b : f.bodies) EXPECT_EQ(b, "Action=AssumeRole&Version=2018-01-01");
}

TEST(RequestTest, BodyReplaysFromItsStart) {
  Fixture f;
  f.statuses = {503, 200};
  Request r = f.Make("http://127.0.0.1:1");
  r.SetBufferBody("skip this|send this");
  // "skip this|" is 10 characters long, so offset 10 is the start of "send this".
  r.BodyStart = 10;
  // BodyStart is read only when a reader is made; this applies it to the reader already in the
  // HTTP request.
  r.ResetBody();
  EXPECT_FALSE(r.Send());
  EXPECT_EQ(f.bodies, (std::vector<std::string>{"send this", "send this"}));
  EXPECT_EQ(f.runs["unmarshal"], 1);

  // A later Send of the succeeded request signs and sends again, without
  // validating or building.
  EXPECT_FALSE(r.Send());
  EXPECT_EQ(f.runs["validate"], 1);
  EXPECT_EQ(f.runs["build"], 1);
  // Two signings for the 503 and its retry, and one for the second Send.
  EXPECT_EQ(f.runs["sign"], 3);
  EXPECT_EQ(f.bodies.back(), "send this");
}

// A 400 is neither retryable nor throttling here, so the loop ends although three retries are
// left.
TEST(RequestTest, NotRetryableEndsAfterOneAttempt) {
  Fixture f;
  f.statuses = {400};
  Request r = f.Make("http://127.0.0.1:1");
  EXPECT_TRUE(r.Send());
  EXPECT_EQ(f.runs["send"], 1);
  // Holds only for a verdict that was set to false; an unset one would not compare equal.
  EXPECT_EQ(r.Retryable, false);
}

// Endpoint and path are joined as written: a trailing slash before "/x" gives "//x", and "/base"
// with "/x" gives "/base/x".
TEST(RequestTest, UrlAndMethod) {
  struct Case {
    const char* endpoint;
    const char* path;
    const char* method;
    const char* want_method;
    const char* want_path;
  } cases[] = {
      {"https://sts.example.test/base", "/x", "", "POST", "/base/x"},
      {"https://sts.example.test/", "/x", "GET", "GET", "//x"},
      {"http://127.0.0.1:8080", "/", "PUT", "PUT", "/"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Request r = f.Make(c.endpoint, c.path, c.method);
    EXPECT_FALSE(r.Error) << c.endpoint;
    EXPECT_EQ(r.HTTPRequest.method, c.want_method) << c.endpoint;
    EXPECT_EQ(r.Operation->HTTPMethod, c.method) << "the operation keeps its own method";
    EXPECT_EQ(r.HTTPRequest.url.path, c.want_path) << c.endpoint;
    // New installs an empty buffer, and a body of length 0 is handed over as a null pointer.
    EXPECT_EQ(r.HTTPRequest.body, nullptr) << "a new request has an empty body";
  }
}

// One retry is allowed and both attempts fail. The retry line says "attempt 1" because the
// AfterRetry handler has raised the count before it is written, while the failure lines show the
// count during their attempt, 0/1 and then 1/1.
TEST(RequestTest, DebugLinesFollowTheLevelBits) {
  struct Case {
    nubivo::LogLevelType level;
    std::vector<std::string> want;
  } cases[] = {
      {nubivo::kLogOff, {}},
      {nubivo::kLogDebugWithRequestRetries, {"DEBUG: Retrying Request sts/AssumeRole, attempt 1"}},
      {nubivo::kLogDebugWithRequestErrors,
       {"DEBUG: Validate Response sts/AssumeRole failed, attempt 0/1, error ServerError: failed",
        "DEBUG: Validate Response sts/AssumeRole failed, attempt 1/1, error ServerError: failed"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.statuses = {500};
    auto lines = std::make_shared<Lines>();
    nubivo::Config cfg;
    cfg.LogLevel = c.level;
    cfg.Logger = lines;
    Request r = f.Make("http://127.0.0.1:1", "/", "", 1, cfg);
    EXPECT_TRUE(r.Send());
    EXPECT_EQ(lines->lines, c.want) << c.level;
  }
}

// Checks both sides of the limit, 2 of 3 and 3 of 3, and that an undecided verdict counts as no.
// The requests keep the empty body New gives them, so the rule about bodies that cannot be read
// again plays no part.
TEST(RequestTest, WillRetry) {
  struct Case {
    const char* name;
    bool error;
    std::optional<bool> retryable;
    int count, max;
    bool want;
  } cases[] = {
      {"retries left", true, true, 2, 3, true},        {"count reached the maximum", true, true, 3, 3, false},
      {"no retries allowed", true, true, 0, 0, false}, {"no error", false, true, 0, 3, false},
      {"not retryable", true, false, 0, 3, false},     {"undecided", true, std::nullopt, 0, 3, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    Request r = f.Make("http://127.0.0.1:1", "/", "", c.max);
    if (c.error) r.Error = nubivoerr::New("X", "m");
    r.Retryable = c.retryable;
    r.RetryCount = c.count;
    EXPECT_EQ(r.WillRetry(), c.want) << c.name;
  }
}

// A reader that cannot seek: it hands out its bytes once.
class OnceReader final : public base::Body {
 public:
  explicit OnceReader(std::string bytes) : bytes_(std::move(bytes)) {}
  kit::Result<size_t> Read(std::span<char> out) override {
    // Never more than what is left, so once the bytes are used up it returns 0, the end of the
    // body. Through a 3-byte buffer "payload" comes out as 3, 3, 1 and then 0 bytes.
    size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// A seekable source whose position cannot be read.
class BrokenSeeker final : public base::Body, public nubivo::Seeker {
 public:
  kit::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  kit::Result<int64_t> Seek(int64_t, nubivo::Whence) override { return kit::Error::New("seek broken"); }
};

// Reads to the end of the body; a read error also ends it and cannot be told apart from the end.
std::string ReadAll(base::Body& b) {
  std::string out;
  std::array<char, 4> buf;
  for (;;) {
    auto n = b.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(RequestTest, ReaderBodyReplaysFromWhereTheCallerLeftIt) {
  Fixture f;
  f.statuses = {500, 200};
  Request r = f.Make("http://127.0.0.1:1");
  auto source = std::make_shared<nubivo::BytesReader>(std::string("0123456789"));
  std::array<char, 4> skipped;
  // Moves the source to position 4, which SetReaderBody then takes as the start of the body.
  ASSERT_EQ(*source->Read(skipped), 4u);
  r.SetReaderBody(source);
  EXPECT_EQ(r.BodyStart, 4);
  // Taken before Send, which puts new readers over the same source for its attempts and closes
  // this one.
  std::shared_ptr<OffsetReader> first = r.GetBody();
  EXPECT_FALSE(r.Send());
  EXPECT_EQ(f.bodies, (std::vector<std::string>{"456789", "456789"}));
  // The first attempt's reader was closed by the retry: it reports the end
  // although its source was rewound.
  std::array<char, 4> buf;
  EXPECT_EQ(*first->Read(buf), 0u);
  EXPECT_NE(r.GetBody(), first);
}

// The HTTP layer may still read an earlier attempt's reader on its own
// thread while the next attempt closes it: the reader then ends cleanly.
TEST(RequestTest, OffsetReaderClosedWhileRead) {
  // One MiB in 64-byte reads takes 16384 calls, which gives the close below a good chance to fall
  // between them.
  auto source = std::make_shared<nubivo::BytesReader>(std::string(1 << 20, 'x'));
  auto reader = OffsetReader::New(source, 0);
  ASSERT_TRUE(reader);
  // Atomic because both threads use it; total can be a plain variable, as this thread reads it
  // only after the join.
  std::atomic<bool> started{false};
  size_t total = 0;
  std::thread http([&] {
    std::array<char, 64> buf;
    for (;;) {
      auto n = (*reader)->Read(buf);
      started = true;
      if (!n || *n == 0) return;
      total += *n;
    }
  });
  while (!started) std::this_thread::yield();
  // Starts only after the other thread's first read. It rewinds the shared source, which the
  // closed reader can no longer consume from.
  auto next = (*reader)->CloseAndCopy(0);
  http.join();
  ASSERT_TRUE(next);
  // The bound includes the full size because the reading thread may finish before the close
  // arrives.
  EXPECT_LE(total, size_t{1} << 20);
  std::array<char, 4> buf;
  EXPECT_EQ(*(*reader)->Read(buf), 0u) << "closed";
  EXPECT_EQ(*(*next)->Read(buf), 4u) << "the copy reads from its offset";
}

// OnceReader cannot seek, so its length is unknown and the method decides whether the body goes
// out; a body of known length goes out even with GET. The empty method behaves like POST.
TEST(RequestTest, BodyLengthDecidesWhatGoesOut) {
  struct Case {
    const char* name;
    const char* method;
    bool seekable;
    bool want_body;
  } cases[] = {
      {"unknown length, GET", "GET", false, false},       {"unknown length, HEAD", "HEAD", false, false},
      {"unknown length, DELETE", "DELETE", false, false}, {"unknown length, POST", "POST", false, true},
      {"unknown length, empty method", "", false, true},  {"known length, GET", "GET", true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    Request r = f.Make("http://127.0.0.1:1", "/", c.method);
    if (c.seekable) r.SetStringBody("abc");
    else r.SetReaderBody(std::make_shared<OnceReader>("abc"));
    EXPECT_FALSE(r.Error) << c.name;
    EXPECT_EQ(r.HTTPRequest.body != nullptr, c.want_body) << c.name;
  }

  // A new request: no body on the wire, and its reader is at the end of an
  // empty source.
  Fixture f;
  Request empty = f.Make("http://127.0.0.1:1");
  EXPECT_EQ(empty.HTTPRequest.body, nullptr);
  // The reader exists although the HTTP request has no body, because it is stored before the
  // length is looked at.
  ASSERT_NE(empty.GetBody(), nullptr);
  EXPECT_EQ(ReadAll(*empty.GetBody()), "");
}

TEST(RequestTest, UnreadableBodyStartFailsBeforeAnyAttempt) {
  Fixture f;
  Request r = f.Make("http://127.0.0.1:1");
  // Leaves its failure in Error, so Send returns at its first check, before Validate or any
  // attempt, and the Complete list still runs.
  r.SetReaderBody(std::make_shared<BrokenSeeker>());
  kit::Error err = r.Send();
  ASSERT_NE(nubivoerr::AsError(err), nullptr);
  EXPECT_EQ(nubivoerr::AsError(err)->Code(), "SerializationError");
  EXPECT_EQ(nubivoerr::AsError(err)->Message(), "failed to determine start of request nubivobody");
  EXPECT_EQ(f.runs["send"], 0);
  EXPECT_EQ(f.runs["complete"], 1);
}

// A 500 would normally be retried; here WillRetry refuses because a body that cannot be read again
// has gone out, so the error stands after one attempt.
TEST(RequestTest, BodyThatCannotSeekIsSentOnce) {
  Fixture f;
  f.statuses = {500};
  Request r = f.Make("http://127.0.0.1:1");
  r.SetReaderBody(std::make_shared<OnceReader>("payload"));
  EXPECT_TRUE(r.Send());
  EXPECT_EQ(f.bodies, std::vector<std::string>{"payload"});

  Request direct = f.Make("http://127.0.0.1:1");
  direct.SetReaderBody(std::make_shared<OnceReader>("payload"));
  // Error and verdict are set by hand with no retries used, so the body is the only thing left
  // that can make WillRetry say no.
  direct.Error = nubivoerr::New("RequestError", "m");
  direct.Retryable = true;
  EXPECT_FALSE(direct.WillRetry());
}

// An empty expected host means the override was not touched: the port is not the default of that
// scheme, or there is none. Port 443 is kept under http, and the colons in "[::1]" are not taken
// for a port.
TEST(RequestTest, SanitizeHostForHeader) {
  struct Case {
    const char* url;
    const char* want;  // the host override
  } cases[] = {
      {"https://sts.example.test:443/", "sts.example.test"},
      {"HTTPS://sts.example.test:443/", "sts.example.test"},
      {"https://sts.example.test:8443/", ""},
      {"http://sts.example.test:80/", "sts.example.test"},
      {"http://sts.example.test:443/", ""},
      {"http://[::1]:80/", "::1"},
      {"http://[::1]/", ""},
      {"https://sts.example.test/", ""},
  };
  for (const auto& c : cases) {
    base::HttpRequest req;
    auto url = base::Url::Parse(c.url);
    ASSERT_TRUE(url) << c.url;
    // Only the URL is filled, so the host is read from there and not from an existing override.
    req.url = *url;
    SanitizeHostForHeader(req);
    EXPECT_EQ(req.host, c.want) << c.url;
  }
}

TEST(RequestTest, CopyOptionsAndFilledRecords) {
  Fixture f;
  Request r = f.Make("http://127.0.0.1:1");
  Request c = r.Copy();
  c.Handlers.Send.PushBack([](Request&) {});
  c.Operation->Name = "Other";
  // Still only the fixture's send handler: the one added above went into the copy's own list.
  EXPECT_EQ(r.Handlers.Send.Len(), 1u);
  EXPECT_EQ(r.Operation->Name, "AssumeRole");
  EXPECT_EQ(c.Body, r.Body) << "the body source is shared";

  std::vector<int> order;
  r.ApplyOptions({[&](Request&) { order.push_back(1); },
                  [&](Request& req) {
                    order.push_back(2);
                    req.NotHoist = true;
                  }});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(r.NotHoist);

  EXPECT_FALSE(r.ParamsFilled());
  // The std::any does hold a value here, an empty pointer, so testing only whether it is set would
  // give the wrong answer.
  r.Params = std::shared_ptr<Validator>();
  EXPECT_FALSE(r.ParamsFilled()) << "an empty pointer is not a record";
  // An object without members is still a record; only a JSON null counts as not filled.
  r.Params = nubivoutil::Json::object();
  EXPECT_TRUE(r.ParamsFilled());
  EXPECT_FALSE(r.DataFilled());
}

TEST(RequestTest, AddToUserAgent) {
  Fixture f;
  Request r = f.Make("http://127.0.0.1:1");
  // New sets no User-Agent, so the first token goes in without a leading blank.
  AddToUserAgent(r, "a/1");
  EXPECT_EQ(r.HTTPRequest.header.Get("User-Agent"), "a/1");
  AddToUserAgent(r, "b/2");
  EXPECT_EQ(r.HTTPRequest.header.Get("User-Agent"), "a/1 b/2");
}

}  // namespace
}  // namespace request
