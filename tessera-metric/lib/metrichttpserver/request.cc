/*
 * Looks up header and form values and keeps a response in memory. Header fields stay in a plain
 * list that is scanned from the front, and a response's status is settled by its first WriteHeader
 * or Write.
 */
#include "lib/metrichttpserver/request.h"

#include <strings.h>

#include <algorithm>

namespace metrichttpserver {
namespace {

// Sizes are compared first, because strncasecmp gets one length for both views.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const std::string* First(const http::Values& values, const std::string& key) {
  auto it = values.find(key);
  // A key with an empty list counts as missing, so FormValue goes on to the query; a first value
  // of "" counts as found.
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  return std::string();
}

void Header::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [name](const auto& f) { return SameName(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::string Request::FormValue(const std::string& key) const {
  if (const std::string* v = First(post_form, key)) return *v;
  if (const std::string* v = First(query, key)) return *v;
  return std::string();
}

void BufferedResponse::WriteHeader(int status) {
  if (headers_sent_) return;
  status_ = status;
  headers_sent_ = true;
}

kit::Error BufferedResponse::Write(std::string_view b) {
  headers_sent_ = true;
  body_.append(b);
  return {};
}

}  // namespace metrichttpserver
