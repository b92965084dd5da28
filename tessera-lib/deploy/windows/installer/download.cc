#include <chrono>
#include <cstdlib>

#include "deploy/windows/installer/package.h"
#include "kit/errors.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/transport.h"
#include "platform/http/transport.h"

namespace installer {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(300);

std::string EnvValue(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

kit::Error DownloadOne(osenv::Env& env, http::Conn& conn, const std::string& url, const std::string& target,
                       http::Options opts) {
  kit::Result<base::Url> parsed = base::Url::Parse(url);
  if (!parsed) return parsed.error();
  base::ProxyEnv proxies;
  proxies.https_proxy = EnvValue("HTTPS_PROXY", "https_proxy");
  proxies.no_proxy = EnvValue("NO_PROXY", "no_proxy");
  kit::Result<std::optional<std::string>> proxy = base::ProxyFor(*parsed, proxies);
  if (!proxy) return proxy.error();
  opts.proxy = proxy->value_or("");
  opts.skip_body = [](int status) { return status != 200; };
  kit::Result<http::Response> resp = conn.Do({.method = "GET", .url = url}, opts);
  if (!resp) return resp.error();
  if (IsRedirect(resp->status)) return kit::Error::New("package download redirects are not allowed");
  if (resp->status != 200) return kit::Errorf("package download returned HTTP {}", resp->status);
  if (resp->body_error) return resp->body_error;
  auto file = env.NewWritableFile(target, osenv::WriteMode::kTruncate, 0600);
  if (!file) return file.error();
  kit::Error err = (*file)->Append(resp->body);
  kit::Error close_err = (*file)->Close();
  return err ? err : close_err;
}

}  // namespace

kit::Error Download(osenv::Env& env, const std::vector<std::string>& urls, const std::string& target,
                    const PackageLimits& limits) {
  for (const std::string& url : urls) {
    if (kit::Error err = ValidateURL(url); err) return err;
  }
  http::Options opts;
  opts.timeout = kDownloadTimeout;
  opts.follow_redirects = false;
  opts.default_fields = false;
  opts.max_body = static_cast<size_t>(limits.max_download_bytes);
  if (const char* ca = std::getenv(kPackageCAFileEnv); ca != nullptr) opts.ca_file = ca;
  http::Conn conn;
  for (const std::string& url : urls) {
    if (!DownloadOne(env, conn, url, target, opts)) return {};
    (void)env.RemoveFile(target);
  }
  return kit::Error::New("cannot download Windows package from any configured address");
}

}  // namespace installer
