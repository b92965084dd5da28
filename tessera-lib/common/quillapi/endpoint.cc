/*
 * Chooses the endpoint for a tenant's requests and log uploads. Candidates come from swapping the
 * domain suffix in the configured endpoint; the first that accepts a plain TCP connection wins and
 * is kept in the tenant's CachedEndpoint. ResolvePutLogsEndpoint builds on that choice: for a
 * standard host it can put the topic id in front, and uses the resulting name only once a GET of
 * /Health through it succeeds. A failed probe leads back to a plainer endpoint, so a missing
 * tenant is the only error it returns.
 */
#include "common/quillapi/endpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "common/config.h"
#include "common/quillapi/request.h"
#include "kit/quote.h"
#include "platform/osenv/error.h"

namespace quillapi {

namespace {

struct HealthResponse {
  std::string Status;
};
BRISA_DESCRIBE_BEGIN(HealthResponse, "quillapi.healthResponse")
  BRISA_FIELD(Status, R"(json:"Status")")
BRISA_DESCRIBE_END()

// "https://x" -> ("https", "x").
std::pair<std::string_view, std::string_view> SplitScheme(std::string_view endpoint) {
  for (std::string_view scheme : {"https", "http"}) {
    std::string prefix = std::string(scheme) + "://";
    if (endpoint.starts_with(prefix)) return {scheme, endpoint.substr(prefix.size())};
  }
  return {"", endpoint};
}

std::string FillRegion(std::string_view format, std::string_view region) {
  std::string out(format);
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, region);
  return out;
}

// Splits "host:port" and "[v6]:port"; no port: the whole text is the host.
// A text that has a port part that does not parse gives empty host and
// port (the connect then fails).
std::pair<std::string, std::string> SplitHostPort(std::string_view rest, std::string_view default_port) {
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return {"", ""};
    std::string host(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (after.empty()) return {host, std::string(default_port)};
    // After the bracket only a colon with at least one character is accepted: "[::1]" takes the
    // default port, "[::1]:" is rejected.
    if (after.front() != ':' || after.size() == 1) return {"", ""};
    return {host, std::string(after.substr(1))};
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {std::string(rest), std::string(default_port)};
  if (rest.find(':') != colon) return {"", ""};  // too many colons: an IPv6 host needs brackets
  return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// Connects to host:port within timeout; the error text on failure.
kit::Error Dial(const std::string& host, const std::string& port, kit::Duration timeout) {
  if (host.empty() && port.empty()) return kit::Error::New("missing address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return kit::Errorf("lookup {}: {}", host, gai_strerror(rc));
  kit::Error last = kit::Error::New("no address");
  // Counted from the end of the lookup and shared by all addresses: with a timeout of 3 s, a first
  // address refused after 1 s leaves 2 s for the rest.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = kit::Errorf("socket: {}", osenv::Errno(errno));
      continue;
    }
    int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // The socket is non-blocking, so a connect under way reports EINPROGRESS and poll waits until
    // the socket becomes writable.
    if (c != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // With no time left poll is skipped, because a negative timeout would make it wait forever;
      // the 0 then counts as a timeout.
      int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n == 0) {
        ::close(fd);
        last = kit::Error::New("i/o timeout");
        break;
      }
      // Writable only means that the attempt has ended. SO_ERROR tells how, and its value is put
      // into errno for the message below.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      c = n < 0 ? -1 : (soerr == 0 ? 0 : -1);
      if (soerr != 0) errno = soerr;
    }
    // An accepted connection is all the proof needed; it is closed without sending anything.
    if (c == 0) {
      ::close(fd);
      freeaddrinfo(res);
      return {};
    }
    // The text is built before the close, which could overwrite errno.
    last = kit::Errorf("connect: {}", osenv::Errno(errno));
    ::close(fd);
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

std::vector<std::string> EndpointCandidates(const EndpointDomains& domains, std::string_view endpoint,
                                            std::string_view strategy) {
  const auto& s = domains.Suffixes;
  auto variant = [&](const std::string& suffix) {
    std::string out(endpoint);
    size_t at = out.find(s[0]);
    if (at != std::string::npos) out.replace(at, s[0].size(), suffix);
    return out;
  };
  std::string pub = variant(s[0]), priv = variant(s[1]), inner = variant(s[2]);
  if (strategy == "inner_first") return {inner, priv, pub};
  if (strategy == "public_first") return {pub, priv, inner};
  if (strategy == "private_first") return {priv, inner, pub};
  // An unknown strategy gives no candidates, so SelectEndpoint ends up with the configured
  // endpoint.
  return {};
}

std::string SelectEndpoint(const Client& client, credentials::ProviderWrapper& tenant) {
  if (tenant.Strategy.empty()) return tenant.Endpoint;
  const logp::Logger* log = &client.logger();
  std::string cached = tenant.CachedEndpoint.Load();
  // A cached choice is returned without probing it again.
  if (!cached.empty()) {
    log->Debugf("use cached endpoint: {}", cached);
    return cached;
  }
  for (const std::string& candidate : EndpointCandidates(client.settings().domains, tenant.Endpoint, tenant.Strategy)) {
    if (IsEndpointReachable(client, candidate)) {
      tenant.CachedEndpoint.Store(candidate);
      log->Debugf("use reachable endpoint: {}", candidate);
      return candidate;
    }
  }
  // The fallback is not cached: the empty value makes the next call probe again, so a candidate
  // that recovers can still be picked.
  tenant.CachedEndpoint.Store(std::string());
  return tenant.Endpoint;
}

ProbeAddress ProbeAddressOf(std::string_view endpoint) {
  auto [scheme, rest] = SplitScheme(endpoint);
  auto [host, port] = SplitHostPort(rest, scheme == "https" ? "443" : "80");
  return {std::move(host), std::move(port)};
}

bool IsEndpointReachable(const Client& client, std::string_view endpoint, kit::Duration timeout) {
  auto [host, port] = ProbeAddressOf(endpoint);
  if (kit::Error err = Dial(host, port, timeout)) {
    // Parsing removed the brackets of an IPv6 host; they are put back so that the port stands
    // apart, as in [::1]:80.
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    client.logger().Debugf("connect to {}:{} (from original endpoint: {}) fail: dial tcp {}:{}: {}", host, port,
                           endpoint, addr, port, err);
    return false;
  }
  return true;
}

std::string BuildTopicEndpointFormat(const EndpointDomains& domains, std::string_view endpoint,
                                     std::string_view region) {
  std::string_view rest = SplitScheme(endpoint).second;
  for (const std::string& format : domains.StandardHostFormats) {
    if (rest == FillRegion(format, region)) return "https://%s." + std::string(rest);
  }
  return "";
}

kit::Result<std::string> ResolvePutLogsEndpoint(Client& client, const std::string& account_id,
                                                const std::string& region, const std::string& topic_id) {
  const credentials::ProviderMap* tenants = client.settings().tenants;
  auto tenant = tenants ? tenants->Get(account_id, region) : nullptr;
  if (!tenant) return kit::Errorf("no provider_wrapper was found for account_id: {}", account_id);
  const logp::Logger* log = &client.logger();
  // Tests the configured endpoint before any selection, so a custom host is neither rewritten nor
  // probed.
  if (BuildTopicEndpointFormat(client.settings().domains, tenant->Endpoint, region).empty()) {
    log->Infof("configured endpoint is non-standard, skip endpoint probe and use it directly: {}", tenant->Endpoint);
    return tenant->Endpoint;
  }
  std::string chosen = SelectEndpoint(client, *tenant);
  if (!client.settings().quill.EnableTopicEndpoint) {
    log->Infof("topic endpoint disabled, use standard endpoint: {} for topic: {}", chosen, topic_id);
    return chosen;
  }
  // Built again from the chosen endpoint, whose suffix may have been swapped for one that matches
  // no standard format.
  std::string format = BuildTopicEndpointFormat(client.settings().domains, chosen, region);
  if (format.empty()) {
    metric::TesseraDowngradeTopicEndpoint.Add(1);
    log->Warnf(
        "cannot build topic endpoint from non-standard endpoint: {}, downgrade to standard endpoint for topic: {}",
        chosen, topic_id);
    return chosen;
  }
  std::string topic_endpoint = FillRegion(format, topic_id);
  // The result of this probe is not cached, so each call that gets this far repeats it. A failure
  // is counted and logged, and the caller still gets a usable endpoint.
  if (kit::Error err = Health(client, topic_endpoint, *tenant)) {
    metric::TesseraDowngradeTopicEndpoint.Add(1);
    log->Warnf("probe topic endpoint: {} fail: {}, downgrade to standard endpoint: {}", topic_endpoint, err, chosen);
    return chosen;
  }
  log->Infof("probe topic endpoint successfully, use endpoint: {}", topic_endpoint);
  return topic_endpoint;
}

kit::Error Health(Client& client, std::string_view endpoint, credentials::ProviderWrapper& tenant) {
  auto ctx = kit::WithTimeout(kit::Background(), kProbeTimeout);
  StringMap headers;
  auto resp = RealRequest(client, ctx.ctx, "GET", endpoint, "/Health", nullptr, headers, std::nullopt, tenant);
  if (!resp) return resp.error();
  if (resp->body_error) return kit::Errorf("read health response: {}", resp->body_error);
  HealthResponse h;
  if (kit::Error err = brisa::CompatConfig.Unmarshal(resp->body, &h)) {
    return kit::Errorf("unmarshal health response: {}", err);
  }
  // The match is exact, so "ok" or an empty status also counts as unhealthy.
  if (h.Status != "OK") return kit::Errorf("unexpected health status: {}", kit::Quote(h.Status));
  return {};
}

}  // namespace quillapi
