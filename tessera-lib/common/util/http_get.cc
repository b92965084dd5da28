/*
 * Performs one GET per call on a fresh curl handle and percent-encodes path text for callers that
 * build URLs. HttpGet sets the options, then curl hands each piece of the body to OnData, which
 * appends it to the response through a Sink on HttpGet's stack. Afterwards the status code decides
 * whether a curl error fails the whole call or is reported beside a partial body.
 */
#include "common/util/http_get.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kit/tasks.h"

namespace util {

namespace {

void GlobalInit() {
  // curl's global set-up is not thread safe; do it once, before any handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Passed to curl as the callback's user pointer, so it must stay alive until the transfer ends.
// The overflow flag lets HttpGet tell a refused body from other write errors.
struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t OnData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  if (sink->body->size() + n > sink->max) {
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(ptr, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

kit::Result<HttpGetResponse> HttpGet(const HttpGetRequest& req) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return kit::Error::New("http client: cannot create a request handle");
  CURL* c = curl.get();

  HttpGetResponse resp;
  Sink sink{&resp.body, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    // curl copies the line, so the temporary string may go. On failure it returns null and leaves
    // the old list intact, still owned by `headers`.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return kit::Error::New("http client: out of memory for headers");
    (void)headers.release();
    // The old head was released first because `next` is the same list grown by one entry;
    // resetting without that would free the list just extended.
    headers.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    // curl reads 0 as no time limit, so a positive timeout under one millisecond, such as 0.5 ms,
    // is raised to 1.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }

  // The exchange may wait on the network: off the pool on a pooled task.
  CURLcode rc = kit::Blocking([c] { return curl_easy_perform(c); });
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (sink.overflow) detail = fmt::format("response body exceeds {} bytes", req.max_body);
    // Status 0 means that no response code arrived, so there is nothing to return. A connection
    // lost after a 200 instead keeps the status and the partial body and sets body_error.
    if (status == 0) return kit::Errorf("get {}: {}", req.url, detail);
    resp.body_error = kit::Error::New(detail);
  }
  return resp;
}

std::string EscapePath(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  // Taken as unsigned so that bytes above 0x7F format as two digits: 0xC3 gives "%C3", and a space
  // gives "%20".
  for (unsigned char ch : s) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~' || (keep_slash && ch == '/');
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace util
