/*
 * Checks the retry and throttle verdicts from outside, mostly through ClassifyAttempt. One table
 * pairs statuses and errors with the expected flags, a second test covers the request's own code
 * lists and the handling of empty errors, and a third gets a real refused connection from the
 * transport and classifies it. The first two use errors built in memory; the last needs a working
 * loopback interface.
 */
#include "nubivo-sdk/request/retry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nuvex-sdk/base/transport.h"
#include "platform/http/error.h"

namespace request {
namespace {

// Method, address and text are fixed, so cases built with this differ only in the failure kind.
kit::Error Transport(http::TransportFailure f) {
  return http::NewTransportError(f, "POST", "http://127.0.0.1:1/", "x");
}

// Each row runs with empty request code lists, so the flags come from the status and the built-in
// rules alone. Rows with status 0 stand for attempts without an answer, where the error decides
// everything.
TEST(RetryTest, ClassificationTable) {
  using nubivoerr::New;
  kit::Error none;
  // Used inside a "RequestError", which is not a wrapper code, so its text is never searched. As a
  // plain error it counts as retryable, the veto does not apply, and the outer code makes the row
  // retryable; the same reset as a typed transport error gives the opposite result.
  kit::Error read_reset_text = kit::Error::New("read tcp 127.0.0.1:1: read: connection reset by peer");
  struct Case {
    const char* name;
    int status;
    kit::Error err;
    ErrorClass want;
  } cases[] = {
      {"no answer, no error", 0, none, {false, false}},
      {"500 whatever the error", 500, New("Unknown", "m"), {true, false}},
      {"500 without error", 500, none, {true, false}},
      {"501 decided by the error", 501, New("Unknown", "m"), {false, false}},
      {"429 throttles", 429, New("Unknown", "m"), {false, true}},
      {"502 throttles", 502, none, {false, true}},
      {"503 throttles, unlisted code", 503, New("SomethingElse", "m"), {false, true}},
      {"504 throttles", 504, none, {false, true}},
      {"throttle code", 400, New("Throttling", "m"), {false, true}},
      {"expired token retries, not throttling", 400, New("ExpiredToken", "m"), {true, false}},
      {"RequestTimeout code", 408, New("RequestTimeout", "m"), {true, false}},
      {"RequestCanceled never", 0, New("RequestCanceled", "m"), {false, false}},
      {"RequestError around a plain error: no known cause",
       0,
       New("RequestError", "send", read_reset_text),
       {true, false}},
      {"RequestError around a transport read reset",
       0,
       New("RequestError", "send", Transport(http::TransportFailure::kReadReset)),
       {false, false}},
      {"RequestError around a cancelled request",
       0,
       New("RequestError", "send", Transport(http::TransportFailure::kCanceled)),
       {false, false}},
      {"RequestError around a time-out",
       0,
       New("RequestError", "send", Transport(http::TransportFailure::kTimeout)),
       {true, false}},
      {"SerializationError around a broken pipe",
       200,
       New("SerializationError", "decode", kit::Error::New("write: broken pipe")),
       {true, false}},
      {"SerializationError around a plain error",
       200,
       New("SerializationError", "decode", kit::Error::New("unexpected end")),
       {false, false}},
      {"ReadError around a retryable SDK error",
       200,
       New("ReadError", "m", New("ResponseTimeout", "m")),
       {true, false}},
      {"unlisted code around a retryable cause",
       0,
       New("Custom", "m", Transport(http::TransportFailure::kTimeout)),
       {false, false}},
      {"refused", 0, Transport(http::TransportFailure::kConnectionRefused), {true, false}},
      {"dial", 0, Transport(http::TransportFailure::kDial), {true, false}},
      {"reset while sending", 0, Transport(http::TransportFailure::kConnectionReset), {true, false}},
      {"reset while reading", 0, Transport(http::TransportFailure::kReadReset), {false, false}},
      {"time-out", 0, Transport(http::TransportFailure::kTimeout), {true, false}},
      {"cancelled", 0, Transport(http::TransportFailure::kCanceled), {false, false}},
      {"other transport failure", 0, Transport(http::TransportFailure::kOther), {true, false}},
      {"plain error", 0, kit::Error::New("something"), {true, false}},
      {"cancelled transfer wrapped by a caller",
       0,
       kit::Errorf("send request fail: {}", Transport(http::TransportFailure::kCanceled)),
       {false, false}},
      {"time-out wrapped by a caller",
       0,
       kit::Errorf("send request fail: {}", Transport(http::TransportFailure::kTimeout)),
       {true, false}},
  };
  // The row name is printed on a mismatch, since the flags alone would not show which case failed.
  for (const auto& c : cases) EXPECT_EQ(ClassifyAttempt(c.status, c.err), c.want) << c.name;
}

TEST(RetryTest, RequestCodeLists) {
  // This code is in none of the built-in tables, so any flag set below comes from the lists passed
  // in.
  kit::Error err = nubivoerr::New("MyBusy", "m");
  EXPECT_EQ(ClassifyAttempt(400, err), (ErrorClass{false, false}));
  // Each list raises its own flag only: the first sets retryable, the second throttle.
  EXPECT_EQ(ClassifyAttempt(400, err, {"MyBusy"}, {}), (ErrorClass{true, false}));
  EXPECT_EQ(ClassifyAttempt(400, err, {}, {"MyBusy"}), (ErrorClass{false, true}));
  // Codes compare exactly.
  EXPECT_EQ(ClassifyAttempt(400, err, {"mybusy"}, {"MyBusy "}), (ErrorClass{false, false}));
  // A plain error whose text equals the code does not match, because only SDK errors carry a code.
  EXPECT_FALSE(IsErrCode(kit::Error::New("MyBusy"), {"MyBusy"}));
  EXPECT_TRUE(IsErrorExpiredCreds(nubivoerr::New("RequestExpired", "m")));
  EXPECT_FALSE(IsErrorExpiredCreds(nubivoerr::New("Throttling", "m")));
  // The two functions differ on an empty error: nothing to retry for the first, a failure without
  // known cause for the second.
  EXPECT_FALSE(IsErrorRetryable(kit::Error()));
  EXPECT_TRUE(ShouldRetryError(kit::Error()));
}

// The transport reports a refused loopback connection as refused, and it
// is retried.
TEST(RetryTest, RefusedLoopbackConnection) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one; a fixed port could
  // already be in use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Both input and output: getsockname reads the buffer size from it and writes back the size of
  // the address.
  socklen_t len = sizeof addr;
  // Reads back the port the system chose, which the URL below needs.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Bound but not listening: connections are refused.
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  base::Transport transport;
  base::HttpRequest req;
  req.url = *base::Url::Parse(url);
  auto res = transport.Do(req, base::DoOptions{.timeout = std::chrono::seconds(5)}, osenv::Default());
  // The socket stays open until the request is done, so no other process can take the port and
  // start listening on it meanwhile.
  close(fd);
  ASSERT_FALSE(res);
  kit::Error err = res.error();
  // Fatal on purpose, as the next check dereferences the same pointer.
  ASSERT_NE(http::AsTransportError(err), nullptr);
  EXPECT_EQ(http::AsTransportError(err)->failure(), http::TransportFailure::kConnectionRefused) << err.Message();
  // Status 0 adds nothing, so the refused kind alone makes it retryable.
  EXPECT_EQ(ClassifyAttempt(0, err), (ErrorClass{true, false}));
}

}  // namespace
}  // namespace request
