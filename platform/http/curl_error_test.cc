/*
 * Checks the table from libcurl codes to failure classes, then the error built from one code: its
 * full text, its class seen through a wrapping error, and its detail. No transfer is run; the
 * codes and errno values are passed in directly.
 */
#include "platform/http/curl_error.h"

#include <curl/curl.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace http {
namespace {

// Connect and receive errors appear twice with different errno values, because only there does
// errno change the class: a receive error is kReadReset with ECONNRESET but kOther with 0.
TEST(TransportErrorTest, CurlCodesMapToFailureClasses) {
  struct Case {
    CURLcode code;
    long os_errno;
    TransportFailure want;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, TransportFailure::kConnectionRefused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, TransportFailure::kDial},
      {CURLE_COULDNT_RESOLVE_HOST, 0, TransportFailure::kDial},
      {CURLE_OPERATION_TIMEDOUT, 0, TransportFailure::kTimeout},
      {CURLE_SEND_ERROR, EPIPE, TransportFailure::kConnectionReset},
      {CURLE_RECV_ERROR, ECONNRESET, TransportFailure::kReadReset},
      {CURLE_RECV_ERROR, 0, TransportFailure::kOther},
      {CURLE_ABORTED_BY_CALLBACK, 0, TransportFailure::kCanceled},
      {CURLE_GOT_NOTHING, 0, TransportFailure::kOther},
      {CURLE_PEER_FAILED_VERIFICATION, 0, TransportFailure::kTls},
      {CURLE_SSL_CONNECT_ERROR, 0, TransportFailure::kTls},
      {CURLE_SSL_CACERT_BADFILE, 0, TransportFailure::kTls},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransportFailureFromCurl(c.code, c.os_errno), c.want) << curl_easy_strerror(c.code);
  }
  // The empty detail makes curl's own text for the code stand in, which the expected strings below
  // rely on.
  kit::Error err = TransportErrorFromCurl(CURLE_OPERATION_TIMEDOUT, 0, "GET", "http://127.0.0.1:9/x", "");
  EXPECT_EQ(err.Message(),
            std::string("GET \"http://127.0.0.1:9/x\": time-out: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  // The class is the error's kind too: found through the errors that wrap it.
  kit::Error wrapped = kit::Errorf("send request fail: {}", err);
  EXPECT_TRUE(IsFailure(wrapped, TransportFailure::kTimeout));
  EXPECT_FALSE(IsFailure(wrapped, TransportFailure::kCanceled));
  // The detail leaves out the method and URL that Message puts in front.
  EXPECT_EQ(AsTransportError(err)->detail(), std::string("time-out: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

}  // namespace
}  // namespace http
