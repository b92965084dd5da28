/*
 * Reads a path either through the file environment or, if it is an http or https address with a
 * host, through a fetch function. ReadFileOrHTTP makes that choice and turns each kind of failure
 * into an error that names the path. The process-wide defaults sit behind one mutex and are handed
 * out as copies.
 */
#include "lib/fscore/fscore.h"

#include <memory>
#include <mutex>

#include "kit/forever.h"
#include "kit/quote.h"
#include "platform/http/transport.h"

namespace fscore {
namespace {

// The most of a failed answer's body quoted in the error.
constexpr size_t kMaxQuotedBody = 4096;

// The longest one fetch may take.
constexpr kit::Duration kFetchTimeout = std::chrono::minutes(1);

struct DefaultParts {
  std::mutex mu;
  osenv::Env* env = nullptr;
  Fetcher fetch = TransportFetcher();
};

DefaultParts& Defaults() {
  static kit::Forever<DefaultParts> d;
  return d.value;
}

}  // namespace

bool IsHTTPURL(std::string_view path) {
  std::string_view rest;
  if (path.starts_with("http://")) {
    rest = path.substr(7);
  } else if (path.starts_with("https://")) {
    rest = path.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty();
}

kit::Result<std::string> ReadFileOrHTTP(const Source& src, const std::string& path) {
  if (!IsHTTPURL(path)) {
    if (src.env == nullptr) return kit::Errorf("cannot read {}: no file environment", kit::Quote(path));
    kit::Result<std::string> data = osenv::ReadFileToString(*src.env, path);
    if (!data) return kit::Errorf("cannot read {}: {}", kit::Quote(path), data.error());
    return data;
  }
  if (!src.fetch) return kit::Errorf("cannot fetch {}: no HTTP transport", kit::Quote(path));
  kit::Result<HTTPResponse> resp = src.fetch(path);
  if (!resp) return kit::Errorf("cannot fetch {}: {}", kit::Quote(path), resp.error());
  // Checked before `read_error`, so a broken body of a 404 is still reported as a wrong status.
  if (resp->status != 200) {
    std::string_view body = resp->body;
    return kit::Errorf("unexpected status code when fetching {}: {}, expecting {}; response: {}", kit::Quote(path),
                       resp->status, 200, kit::Quote(body.substr(0, kMaxQuotedBody)));
  }
  if (resp->read_error) return kit::Errorf("cannot read {}: {}", kit::Quote(path), resp->read_error);
  return std::move(resp->body);
}

Fetcher TransportFetcher() {
  return [](const std::string& url) -> kit::Result<HTTPResponse> {
    http::Options opts;
    opts.timeout = kFetchTimeout;
    opts.follow_redirects = true;
    kit::Result<http::Response> r = http::Do(http::Request{.method = "GET", .url = url}, opts);
    if (!r) return r.error();
    // A body that broke off still counts as an answer; its error travels in `read_error` for the
    // caller to check.
    return HTTPResponse{.status = r->status, .body = std::move(r->body), .read_error = std::move(r->body_error)};
  };
}

Source DefaultSource() {
  DefaultParts& d = Defaults();
  std::lock_guard lock(d.mu);
  // A copy: a Source taken earlier does not see later SetDefault calls, so the defaults must be
  // set before the values that use them are built.
  return Source{d.env, d.fetch};
}

void SetDefaultEnv(osenv::Env& env) {
  DefaultParts& d = Defaults();
  std::lock_guard lock(d.mu);
  // Only the address is kept, so `env` must outlive every Source taken from here.
  d.env = &env;
}

void SetDefaultFetcher(Fetcher fetch) {
  DefaultParts& d = Defaults();
  std::lock_guard lock(d.mu);
  d.fetch = std::move(fetch);
}

}  // namespace fscore
