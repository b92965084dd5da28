// Presigning and the deprecated page-by-page iteration.

#include <atomic>

#include "nubivo-sdk/nubivo/logger.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/request.h"

namespace request {

// Works on this request directly: it stores the expiry, then runs the operation's hook, then
// signs, and reads the URL only after signing succeeded. The expiry has to be set before Sign, and
// the hook may still refuse. Presign and PresignRequest call this on a copy, so the expiry does
// not stick to the caller's request.
kit::Result<std::string> Request::GetPresignedURL(kit::Duration expire) {
  // Zero and negative durations are refused before any field changes or the hook runs.
  if (expire <= kit::Duration{}) {
    return nubivoerr::New("InvalidPresignExpireError", "presigned URL requires an expire duration greater than 0");
  }
  ExpireTime = expire;
  if (Operation->BeforePresignFn) {
    if (kit::Error err = Operation->BeforePresignFn(*this)) return err;
  }
  if (kit::Error err = Sign()) return err;
  return HTTPRequest.url.String();
}

kit::Result<std::string> Request::Presign(kit::Duration expire) {
  Request c = Copy();
  // Set on the copy alone; PresignRequest leaves the caller's value in force.
  c.NotHoist = false;
  auto url = c.GetPresignedURL(expire);
  // The copy signed the request's own HTTP request.
  if (url) HTTPRequest = c.HTTPRequest;
  // On failure HTTPRequest was not replaced, and the result carries the error.
  return url;
}

kit::Result<Request::PresignedRequest> Request::PresignRequest(kit::Duration expire) {
  Request c = Copy();
  auto url = c.GetPresignedURL(expire);
  if (!url) return url.error();
  // Reached only after success, so a failed presign leaves the request's own HTTPRequest in place.
  HTTPRequest = c.HTTPRequest;
  return PresignedRequest{std::move(*url), c.SignedHeaderVals};
}

namespace {

// One flag per deprecated method, shared by the whole process, so each method's notice is logged
// independently of the others.
std::atomic<int32_t> logged_has_next_page{0};
std::atomic<int32_t> logged_next_page{0};
std::atomic<int32_t> logged_each_page{0};

// Logs `line` once per process: only the caller that turns the flag from
// 0 to 1 writes it.
void LogDeprecatedOnce(const nubivo::Config& cfg, std::atomic<int32_t>& flag, std::string_view line) {
  // Returns before touching the flag, so requests without a logger do not use up the notice.
  if (!cfg.Logger) return;
  int32_t expected = 0;
  if (flag.compare_exchange_strong(expected, 1)) nubivo::Log(*cfg.Logger, line);
}

// Accepts a Json held by value or through a shared pointer. The result points into that storage
// and is valid only while it lives; another type, or an empty shared pointer, gives null.
const nubivoutil::Json* AsJson(const std::any& v) {
  if (const auto* j = std::any_cast<nubivoutil::Json>(&v)) return j;
  if (const auto* p = std::any_cast<std::shared_ptr<nubivoutil::Json>>(&v)) return p->get();
  return nullptr;
}

nubivoutil::Json* AsJson(std::any& v) {
  if (auto* j = std::any_cast<nubivoutil::Json>(&v)) return j;
  if (auto* p = std::any_cast<std::shared_ptr<nubivoutil::Json>>(&v)) return p->get();
  return nullptr;
}

// The first value at `path` of v, or null.
nubivoutil::Json FirstAt(const nubivoutil::Json& v, const std::string& path) {
  auto values = nubivoutil::ValuesAtPath(v, path);
  // A failed lookup and a path without a match both read as null, which callers take as "no
  // token".
  if (!values || values->empty()) return nullptr;
  return std::move(values->front());
}

}  // namespace

// The result is positional: entry i belongs to OutputTokens[i] and later feeds InputTokens[i]. An
// empty result means there is no next page.
std::vector<nubivoutil::Json> Request::NextPageTokens() const {
  if (!Operation || !Operation->Paginator) return {};
  const Paginator& p = *Operation->Paginator;
  const nubivoutil::Json* data = AsJson(Data);
  if (data == nullptr) return {};
  if (!p.TruncationToken.empty()) {
    auto values = nubivoutil::ValuesAtPath(*data, p.TruncationToken);
    if (!values || values->empty()) return {};
    const nubivoutil::Json& truncated = values->front();
    // Only null or boolean false ends the paging here; another value, such as the string "false",
    // counts as truncated.
    if (truncated.is_null() || (truncated.is_boolean() && !truncated.get<bool>())) return {};
  }
  std::vector<nubivoutil::Json> tokens;
  bool any = false;
  for (const std::string& path : p.OutputTokens) {
    nubivoutil::Json v = FirstAt(*data, path);
    bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    // An empty token is kept as null to hold its position: "m1" and "" give ["m1", null].
    tokens.push_back(empty ? nubivoutil::Json(nullptr) : std::move(v));
    any = any || !empty;
  }
  if (!any) return {};
  return tokens;
}

bool Request::HasNextPage() {
  LogDeprecatedOnce(
      Config, logged_has_next_page,
      "Request.HasNextPage deprecated. Use Pagination type for configurable pagination of API operations");
  return !NextPageTokens().empty();
}

std::optional<Request> Request::NextPage() {
  LogDeprecatedOnce(Config, logged_next_page,
                    "Request.NextPage deprecated. Use Pagination type for configurable pagination of API operations");
  std::vector<nubivoutil::Json> tokens = NextPageTokens();
  if (tokens.empty()) return std::nullopt;
  const nubivoutil::Json* params = AsJson(Params);
  // Edits a copy, so this request's parameters keep their old token. Without Json parameters the
  // next page starts from an empty object.
  nubivoutil::Json next_params = params ? nubivoutil::CopyOf(*params) : nubivoutil::Json::object();
  const auto& inputs = Operation->Paginator->InputTokens;
  // Stops at the shorter list, so surplus tokens on either side are ignored.
  for (size_t i = 0; i < tokens.size() && i < inputs.size(); ++i) {
    nubivoutil::SetValueAtPath(next_params, inputs[i], tokens[i]);
  }
  return New(Config, ClientInfo, Handlers, Retryer, Operation, std::move(next_params), nubivoutil::Json::object(),
             *Clock);
}

kit::Error Request::EachPage(const std::function<bool(const std::any& data, bool last_page)>& fn) {
  LogDeprecatedOnce(Config, logged_each_page,
                    "Request.EachPage deprecated. Use Pagination type for configurable pagination of API operations");
  std::optional<Request> page_holder;
  // The first page is sent on this request itself; later pages live in `page_holder`.
  Request* page = this;
  for (;;) {
    // A failed send ends the walk without calling `fn` for that page.
    if (kit::Error err = page->Send()) return err;
    bool last = !page->HasNextPage();
    if (!fn(page->Data, last)) return page->Error;
    if (last) return {};
    // Built into a local first, because `page` may point into `page_holder` and emplace destroys
    // the old request that NextPage reads from.
    std::optional<Request> next = page->NextPage();
    if (!next) return {};
    page_holder.emplace(std::move(*next));
    page = &*page_holder;
  }
}

}  // namespace request
