/*
 * Sends the heartbeat and turns the answers into registry entries, tenant status and alarms.
 * SendHeartbeat builds one JSON body in maps borrowed from the client, lets CompressData shrink
 * oversized metrics, posts the body and decodes the answer. Heartbeat runs it for a round of
 * tenants: each request reports on the operation found in that tenant's previous registry answer,
 * so the registry is read while requests are prepared and replaced only after the round. Check
 * reuses SendHeartbeat, one tenant after another, and keeps nothing but the outcomes.
 */
#include "common/quillapi/heartbeat.h"

#include <openssl/evp.h>
#include <fmt/format.h>
#include <snappy.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "common/config.h"
#include "common/host/host.h"
#include "common/quillapi/endpoint.h"
#include "common/quillapi/request.h"
#include "common/tessera/tessera.h"
#include "kit/context.h"
#include "kit/version.h"
#include "monitor/metric/account_status.h"

namespace quillapi {

namespace {

constexpr kit::Duration kHeartbeatTimeout = std::chrono::seconds(60);

std::string Base64(std::string_view raw) {
  // Four characters for each started group of three bytes: 4 input bytes give 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a NUL behind them, which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // A negative count from the encoder becomes an empty string instead of a huge size.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// The body's keys, for the text of an encoding failure (the values may be
// what failed to encode).
std::string KeysOf(const poolv2::InterfaceMap& body) {
  std::vector<std::string> keys;
  keys.reserve(body.size());
  for (const auto& [k, v] : body) keys.push_back(k);
  // Sorted so that the same keys give the same text whatever order the map iterates in.
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += keys[i];
  }
  return out + "]";
}

brisa::Value OpsResultValue(const data::AgentOpsResult& r) {
  brisa::Value::Object o;
  o.emplace("Version", brisa::Value(r.Version));
  o.emplace("Status", brisa::Value(r.Status));
  // A missing error is sent as an explicit null, so the key is present in either case.
  o.emplace("Error", r.Error ? brisa::Value(*r.Error) : brisa::Value());
  return brisa::Value(std::move(o));
}

void SetHeartbeatStatus(credentials::ProviderWrapper& tenant, metric::HeartbeatState s) {
  if (tenant.StatusMetric) tenant.StatusMetric->HeartbeatStatus.store(s);
}

}  // namespace

bool CompressData(const Client& client, MetricsObject& metrics, int64_t max_req_size) {
  const logp::Logger& log = client.logger();
  kit::Result<std::string> whole = brisa::CompatConfig.Marshal(metrics);
  if (!whole) {
    log.Errorf("marshal metricMap fail: {}", whole.error());
    return false;
  }
  // The limit itself still fits: 300 bytes against a limit of 300 go as they are, against 299 they
  // are compressed. This encoding serves only to measure.
  if (static_cast<int64_t>(whole->size()) <= max_req_size) return false;
  auto it = metrics.find(kHeartbeatMetricsKey);
  // Nothing to compress: the metrics go as they are, without the
  // compression header.
  if (it == metrics.end()) return false;
  // Only the list's own JSON is packed, so the key stays readable in the body and unpacking yields
  // exactly the list.
  kit::Result<std::string> list = brisa::CompatConfig.Marshal(it->second);
  if (!list) {
    log.Errorf("marshal heartbeat metrics fail: {}", list.error());
    return false;
  }
  std::string compressed;
  snappy::Compress(list->data(), list->size(), &compressed);
  // The value is replaced only after both encodings have succeeded, which is why a false return
  // leaves the object unchanged. Base64 is needed because a JSON string cannot carry arbitrary
  // bytes.
  it->second = brisa::Value(Base64(compressed));
  return true;
}

bool CompressData(const Client& client, MetricsObject& metrics) {
  return CompressData(client, metrics, client.settings().heartbeat_max_req_size);
}

kit::Result<data::HeartbeatResponse> SendHeartbeat(Client& client, const MetricsObject* metrics,
                                                   const data::AgentOpsResult* ops_result,
                                                   credentials::ProviderWrapper& tenant, const kit::Context& stop) {
  auto body_map = client.interface_maps().Borrow();
  auto headers_map = client.string_maps().Borrow();
  poolv2::InterfaceMap& body = *body_map;
  StringMap& headers = *headers_map;

  brisa::Value::Array labels;
  for (std::string& l : client.GetLabels(&tenant)) labels.emplace_back(std::move(l));
  body["ClientIp"] = brisa::Value(client.ClientIp());
  body["ClientLabels"] = brisa::Value(std::move(labels));
  body["AgentVersion"] = brisa::Value(std::string(kit::VersionText()));
  body["AgentUuid"] = brisa::Value(client.AgentUuid());
  if (metrics != nullptr && !metrics->empty()) {
    // Every tenant of one heartbeat is sent the same metrics: compress a
    // copy, never the caller's object.
    MetricsObject copy = *metrics;
    // The header is set only when the list was really replaced, as it tells the receiver to expect
    // a packed text instead of an array.
    if (CompressData(client, copy)) headers["x-quill-compress"] = "snappy";
    body["Metrics"] = brisa::Value(std::move(copy));
  }
  if (ops_result != nullptr) body["AgentOpsResult"] = OpsResultValue(*ops_result);

  kit::Result<std::string> encoded = brisa::CompatConfig.Marshal(body);
  if (!encoded) {
    metric::HeartbeatMarshalRequestBodyFail.Add(1);
    return kit::Errorf("marshal heartbeat request body: {} fail: {}", KeysOf(body), encoded.error());
  }

  headers["x-quill-heartbeat-version"] = "2.0";
  // Counts the final JSON, after any compression of the metrics inside it, so the body must be
  // encoded before this header is set.
  headers["x-quill-bodyrawsize"] = std::to_string(encoded->size());
  headers["Content-Type"] = "application/json";
  headers["x-tessera-uuid"] = client.AgentUuid();

  auto ctx = kit::WithTimeout(stop, kHeartbeatTimeout);
  // A view, not a copy: `encoded` has to stay alive and unchanged until RealRequest returns.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size());
  kit::Result<HttpResponse> resp = RealRequest(client, ctx.ctx, "POST", SelectEndpoint(client, tenant), kHeartbeatPath,
                                               nullptr, headers, Body(bytes), tenant);
  if (!resp) return resp.error();
  if (resp->body_error) {
    metric::HeartbeatReadResponseBodyFail.Add(1);
    return kit::Errorf("read heartbeat response body fail: {}", resp->body_error);
  }
  data::HeartbeatResponse answer;
  // A kit::Error tests true when it holds a failure, so this branch is the failing one.
  if (kit::Error err = brisa::CompatConfig.Unmarshal(resp->body, &answer)) {
    metric::HeartbeatUnmarshalResponseBodyFail.Add(1);
    return kit::Errorf("unmarshal heartbeat response body: {} fail: {}", BodyPrefix(resp->body), err);
  }
  return answer;
}

kit::Error Heartbeat(Client& client, const MetricsObject& metrics, const credentials::WrapperMap& tenants,
                     data::HeartbeatRegistry& registry, osenv::Env& env) {
  // A local set is enough here: without a bound the round waits for every answer, so no request is
  // carried over to a later round.
  HeartbeatRequests requests("heartbeat");
  return Heartbeat(client, metrics, tenants, requests, std::nullopt, registry, env);
}

kit::Error Heartbeat(Client& client, const MetricsObject& metrics, const credentials::WrapperMap& tenants,
                     HeartbeatRequests& requests, std::optional<kit::Duration> bound, data::HeartbeatRegistry& registry,
                     osenv::Env& env) {
  const logp::Logger& log = client.logger();
  // Every request of the round sends the same metrics; requests that stay
  // open past the round keep them.
  auto shared_metrics = std::make_shared<const MetricsObject>(metrics);
  auto got = requests.Round(tenants, bound, [&](const std::string& key, credentials::ProviderWrapper& tenant) {
    // Answers in the registry are replaced whole, never changed, so the
    // previous one may be read after the lock is released.
    std::shared_ptr<data::HeartbeatResponse> previous;
    {
      std::shared_lock lock(registry.lock);
      previous = registry.result.GetHeartbeatResponse(key);
    }
    std::optional<data::AgentOpsResult> outcome = data::GetAgentOpsResult(previous.get(), env);
    if (outcome && outcome->Status == data::kAgentOpsStatusFail && tenant.StatusMetric) {
      tenant.StatusMetric->Alarm().AddAlarm(kExecuteOpsFailedAlarm, "", "",
                                            fmt::format("execute ops fail: {}", outcome->Error.value_or("")));
    }
    // The request may outlive this call, so it shares the metrics and owns the outcome. `client`
    // and `tenant` are held by reference and must outlive it.
    return HeartbeatRequests::Request(
        [&client, shared_metrics, outcome = std::move(outcome), &tenant](const kit::Context& ctx) {
          return SendHeartbeat(client, shared_metrics.get(), outcome ? &*outcome : nullptr, tenant, ctx);
        });
  });

  std::map<std::string, std::shared_ptr<data::HeartbeatResponse>> answers;
  std::vector<kit::Error> errs;
  for (auto& [key, answer] : got) {
    // Relies on the round returning only keys of `tenants`, since at() throws for any other.
    credentials::ProviderWrapper& tenant = *tenants.at(key);
    if (!answer) {
      SetHeartbeatStatus(tenant, metric::HeartbeatState::Abnormal);
      LogTenantFailure(log, answer.error(), fmt::format("heartbeat for tenant: {} fail: {}", key, answer.error()));
      errs.push_back(answer.error());
      continue;
    }
    SetHeartbeatStatus(tenant, metric::HeartbeatState::Normal);
    answers[key] = std::make_shared<data::HeartbeatResponse>(std::move(*answer));
  }
  {
    // The new map is built before the lock is taken, so readers wait only for the swap. A failed
    // tenant is not in it and loses its old answer: {1001, 2002} becomes {1001} when 2002 fails.
    std::unique_lock lock(registry.lock);
    registry.result.HeartbeatResponses = std::move(answers);
  }
  return kit::Join(errs);
}

CheckResult Check(Client& client, const credentials::WrapperMap& tenants) {
  CheckResult out;
  for (const auto& [key, tenant] : tenants) {
    if (!tenant) continue;
    // Runs in sequence without a stop context, so each silent tenant can hold up the command for
    // the full request timeout.
    kit::Result<data::HeartbeatResponse> answer = SendHeartbeat(client, nullptr, nullptr, *tenant);
    if (answer) {
      out.succeeded.push_back(key);
    } else {
      out.failed.push_back(key);
      out.errors.push_back(answer.error().Message());
    }
  }
  return out;
}

}  // namespace quillapi
