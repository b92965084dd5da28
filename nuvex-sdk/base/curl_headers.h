// A request's header map as libcurl's header list, shared by the HTTP
// clients built on libcurl.
#pragma once

#include <curl/curl.h>

#include <initializer_list>
#include <memory>
#include <string_view>

#include "nuvex-sdk/base/http.h"

namespace base {

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// One "Name: value" line per value of `header`, then the non-empty `extra`
// lines as they are (e.g. "Expect:" to drop a header curl would add). A value that
// is empty is sent empty: curl reads "Name:" as "do not send Name", so such
// a header is written "Name;", which curl sends as "Name:" with no value,
// as it was signed.
CurlHeaderList CurlHeaders(const Header& header, std::initializer_list<std::string_view> extra = {});

}  // namespace base
