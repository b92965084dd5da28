/*
 * Builds a libcurl header list from a header map, then appends the extra lines. The returned
 * pointer owns the list and must outlive the transfer that uses it.
 */
#include "nuvex-sdk/base/curl_headers.h"

#include <string>

namespace base {

CurlHeaderList CurlHeaders(const Header& header, std::initializer_list<std::string_view> extra) {
  CurlHeaderList list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // Append returns the list's head, usually the pointer already owned. Ownership is given up
    // first, because reset would otherwise free the list it is about to keep.
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, values] : header.map()) {
    for (const auto& v : values) add(v.empty() ? name + ";" : name + ": " + v);
  }
  for (std::string_view e : extra) {
    if (!e.empty()) add(std::string(e));
  }
  return list;
}

}  // namespace base
