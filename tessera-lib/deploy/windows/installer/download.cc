#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>
#include <string_view>
#include <vector>

#include "deploy/windows/installer/package.h"
#include "kit/errors.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/transport.h"
#include "platform/http/transport.h"

namespace installer {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(300);
// The body reaches the staging file through one buffer of this size: a
// package of any size takes no more memory than this.
constexpr size_t kDownloadBuffer = 64 * 1024;

// The staging file of one attempt, made when the first bytes of a body that
// is kept arrive (or, for an empty body, at the end), written through the
// fixed buffer.
class StagingFile {
 public:
  StagingFile(osenv::Env& env, std::string path) : env_(env), path_(std::move(path)), buf_(kDownloadBuffer) {}

  kit::Error Write(std::string_view piece) {
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), buf_.size() - used_);
      std::copy_n(piece.data(), n, buf_.data() + used_);
      used_ += n;
      piece.remove_prefix(n);
      if (used_ == buf_.size()) {
        if (kit::Error err = Flush()) return err;
      }
    }
    return {};
  }

  // Writes what the buffer holds and closes the file; `whole` makes the
  // file also for an empty body.
  kit::Error Finish(bool whole) {
    kit::Error err = whole || file_ ? Flush() : kit::Error();
    kit::Error close = file_ ? file_->Close() : kit::Error();
    return err ? err : close;
  }

 private:
  kit::Error Flush() {
    if (!file_) {
      auto file = env_.NewWritableFile(path_, osenv::WriteMode::kTruncate, 0600);
      if (!file) return file.error();
      file_ = std::move(*file);
    }
    kit::Error err = file_->Append(std::string_view(buf_.data(), used_));
    used_ = 0;
    return err;
  }

  osenv::Env& env_;
  std::string path_;
  std::vector<char> buf_;
  size_t used_ = 0;
  std::unique_ptr<osenv::WritableFile> file_;
};

std::string EnvValue(osenv::Env& env, const char* upper, const char* lower) {
  if (std::optional<std::string> v = env.Getenv(upper); v && !v->empty()) return *v;
  return env.Getenv(lower).value_or("");
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

kit::Error DownloadOne(osenv::Env& env, http::Conn& conn, const std::string& url, const std::string& target,
                       http::Options opts) {
  kit::Result<base::Url> parsed = base::Url::Parse(url);
  if (!parsed) return parsed.error();
  base::ProxyEnv proxies;
  proxies.https_proxy = EnvValue(env, "HTTPS_PROXY", "https_proxy");
  proxies.no_proxy = EnvValue(env, "NO_PROXY", "no_proxy");
  kit::Result<std::optional<std::string>> proxy = base::ProxyFor(*parsed, proxies);
  if (!proxy) return proxy.error();
  opts.proxy = proxy->value_or("");
  opts.skip_body = [](int status) { return status != 200; };
  StagingFile staging(env, target);
  opts.body_sink = [&staging](std::string_view piece) { return staging.Write(piece); };
  kit::Result<http::Response> resp = conn.Do({.method = "GET", .url = url}, opts);
  // Closed on every way out; a failed attempt's file is removed by the
  // caller.
  kit::Error finished = staging.Finish(resp && resp->status == 200 && !resp->body_error);
  if (!resp) return resp.error();
  if (IsRedirect(resp->status)) return kit::Error::New("package download redirects are not allowed");
  if (resp->status != 200) return kit::Errorf("package download returned HTTP {}", resp->status);
  if (resp->body_error) return resp->body_error;
  return finished;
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
  if (std::optional<std::string> ca = env.Getenv(kPackageCAFileEnv)) opts.ca_file = *ca;
  http::Conn conn;
  for (const std::string& url : urls) {
    if (DownloadOne(env, conn, url, target, opts).ok()) return {};
    (void)env.RemoveFile(target);
  }
  return kit::Error::New("cannot download Windows package from any configured address");
}

}  // namespace installer
