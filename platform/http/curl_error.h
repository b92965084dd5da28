// The classes of libcurl's result codes: the one place that maps them. Used
// by the transport; a header of its own so its table can be tested.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "kit/errors.h"
#include "platform/http/error.h"

namespace http {

// The class of a libcurl result; `os_errno` is CURLINFO_OS_ERRNO (0 when
// unknown).
TransportFailure TransportFailureFromCurl(CURLcode code, long os_errno);

// The error value of a failed libcurl transfer of `method` to `url`;
// `detail` is the transfer's error buffer (curl's own text when empty).
kit::Error TransportErrorFromCurl(CURLcode code, long os_errno, std::string_view method, std::string url,
                                  std::string_view detail);

}  // namespace http
