/*
 * Fetches the collection rules of every tenant and publishes them as one new registry. GetConfig
 * takes a snapshot of the current registry, sends each tenant the versions held there through
 * GetTenantConfig, and builds the next registry from the answers. GetTenantConfig encodes the
 * request, sends it, decodes the answer and pre-handles each rule. Failures stay with their
 * tenant, whose old rules are carried over, and readers see nothing of the round until the final
 * Store.
 */
#include "common/quillapi/get_config.h"

#include <memory>
#include <utility>

#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "common/data/rules.h"
#include "common/host/host.h"
#include "common/model/pipeline_config.h"
#include "common/quillapi/endpoint.h"
#include "common/quillapi/request.h"
#include "common/tessera/tessera.h"

namespace quillapi {

namespace {

constexpr kit::Duration kGetConfigTimeout = std::chrono::seconds(60);
constexpr std::string_view kAssumeRoleProviderName = "AssumeRoleProvider";

// "{k: v, ...}" of the request body, for the encoding failure's message.
std::string BodyText(const poolv2::InterfaceMap& body) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : body) {
    if (!first) out += " ";
    first = false;
    auto text = brisa::CompatConfig.Marshal(v);
    out += k + ":" + (text.ok() ? *text : text.error().Message());
  }
  return out + "]";
}

}  // namespace

kit::Result<TenantConfigs> GetTenantConfig(Client& client, const std::map<std::string, int64_t>& versions,
                                           credentials::ProviderWrapper& tenant, const common::Config& agent,
                                           const kit::Context& stop) {
  auto body = client.interface_maps().Borrow();
  auto headers = client.string_maps().Borrow();

  (*body)["ClientIp"] = brisa::Value(client.ClientIp());
  brisa::Value::Array labels;
  for (auto& l : client.GetLabels(&tenant)) labels.emplace_back(std::move(l));
  (*body)["ClientLabels"] = brisa::Value(std::move(labels));
  if (!versions.empty()) {
    brisa::Value::Object cfg;
    for (const auto& [id, v] : versions) cfg.emplace(id, brisa::Value(v));
    (*body)["CfgVersion"] = brisa::Value(std::move(cfg));
  }

  auto encoded = brisa::CompatConfig.Marshal(*body);
  if (!encoded.ok()) {
    metric::GetConfigMarshalRequestBodyFail.Add(1);
    return kit::Errorf("marshal get_config request body: {} fail: {}", BodyText(*body), encoded.error());
  }
  const std::string& payload = *encoded;

  StringMap& h = *headers;
  // The size is that of the encoded JSON, so the header can only be filled after marshalling.
  h["x-quill-bodyrawsize"] = std::to_string(payload.size());
  h["Content-Type"] = "application/json";
  h["x-tessera-uuid"] = client.AgentUuid();

  // The 60 s start here, before SelectEndpoint runs as an argument below. A tenant with a strategy
  // and an empty cache may spend up to 5 s per candidate there, and that time comes off the
  // request's share.
  auto ctx = kit::WithTimeout(stop, kGetConfigTimeout);
  // This is a view into `encoded`, which has to stay alive and unchanged until RealRequest
  // returns.
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto resp = RealRequest(client, ctx.ctx, "POST", SelectEndpoint(client, tenant), "/GetTesseraConfig", nullptr, h,
                          Body(bytes), tenant);
  if (!resp) return resp.error();
  // A response can arrive while reading its body fails. This check must come before decoding, or a
  // cut-off body would be counted as a decoding failure.
  if (resp->body_error) {
    metric::GetConfigReadResponseBodyFail.Add(1);
    return kit::Errorf("read get_config response body fail: {}", resp->body_error);
  }

  GetConfigResponse answer;
  if (auto err = brisa::CompatConfig.Unmarshal(resp->body, &answer)) {
    metric::GetConfigUnmarshalResponseBodyFail.Add(1);
    return kit::Errorf("unmarshal get_config response body: {} fail: {}", BodyPrefix(resp->body), err);
  }

  TenantConfigs out;
  out.Rules.reserve(answer.Configs.size());
  const bool sts = tenant.Provider && tenant.Provider->Name() == kAssumeRoleProviderName;
  for (GetConfigItem& item : answer.Configs) {
    // The base reference matters: item.TopicType is the number from the answer and hides the
    // model's text field of the same name, which is reached as rule.TopicType.
    model::Config& rule = item;
    kit::Error err;
    if (rule.ConfigType == model::kConfigTypeMetric) {
      // Only 0 means a log topic; any other number, such as 2 or 7, gives a metric topic. The text
      // is filled in before the rule is pre-handled.
      rule.TopicType = item.TopicType == 0 ? model::kTopicTypeLog : model::kTopicTypeMetric;
      err = rule.PreHandleForMetric();
    } else {
      err = rule.PreHandle(agent);
    }
    if (err) {
      metric::GetConfigPreHandleConfigFail.Add(1);
      client.logger().Error(err.Message());
      // A rejected rule does not fail the tenant. Its version is still in the answer's map, and
      // GetConfig leaves it out because it copies versions for accepted rules only.
      continue;
    }
    rule.IsStsCred = sts;
    rule.RuleContext =
        std::make_shared<model::RuleContext>(model::RuleContext{rule.ConfigID, rule.TopicID, tenant.StatusMetric});
    // The log-output copy of a metric rule gets the same credential flag and shares the context
    // object, so both refer to one rule and one status record.
    if (rule.ConfigType == model::kConfigTypeMetric && rule.MetricToLogOutputRule) {
      rule.MetricToLogOutputRule->IsStsCred = sts;
      rule.MetricToLogOutputRule->RuleContext = rule.RuleContext;
    }
    // Moving through the base reference keeps the model part only. The numeric topic type is
    // dropped here, after its text form has been set.
    out.Rules.push_back(std::move(rule));
  }
  out.ConfigVersion = std::move(answer.ConfigVersion);
  out.Updated = answer.Updated;
  return out;
}

GetConfigResult GetConfig(Client& client, data::RulesRef& rules, const credentials::WrapperMap& tenants,
                          const common::Config& agent) {
  // The request set is local to this call, and without a bound the round waits for every answer,
  // so no request is carried into a later round.
  ConfigRequests requests("get_config");
  return GetConfig(client, rules, tenants, requests, std::nullopt, agent);
}

GetConfigResult GetConfig(Client& client, data::RulesRef& rules, const credentials::WrapperMap& tenants,
                          ConfigRequests& requests, std::optional<kit::Duration> bound, const common::Config& agent) {
  // The new registry starts empty and is filled from the answers alone, which is how a tenant that
  // has left the table disappears.
  auto next = std::make_shared<data::Rules>();
  // One snapshot serves the whole round, so the versions sent by new requests and the rules kept
  // on failure come from the same registry.
  const std::shared_ptr<data::Rules> current = rules.Load();
  GetConfigResult result;
  std::vector<kit::Error> failures;

  auto answers = requests.Round(
      tenants, bound, [&client, &current, &agent](const std::string& key, credentials::ProviderWrapper& tenant) {
        std::map<std::string, int64_t> versions;
        if (const std::optional<data::Rule> log_rules = current->Get(key)) versions = log_rules->Versions;
        if (const std::optional<data::Rule> metric_rules = current->GetMetricRule(key)) {
          // Metric versions are written last and win for an ID held in both kinds: log {x:1, y:2}
          // and metric {x:9} send {x:9, y:2}.
          for (const auto& [id, v] : metric_rules->Versions) versions[id] = v;
        }
        // The request can stay open after this round has returned, so it owns its version map. The
        // agent record is captured by reference and must live as long as the request.
        return ConfigRequests::Request(
            [&client, versions = std::move(versions), &tenant, &agent](const kit::Context& ctx) {
              return GetTenantConfig(client, versions, tenant, agent, ctx);
            });
      });

  int64_t tenants_handled = 0;  // every tenant handled gets a log-rule entry
  for (auto& [key, got] : answers) {
    ++tenants_handled;
    const std::optional<data::Rule> log_rules = current->Get(key);
    const std::optional<data::Rule> metric_rules = current->GetMetricRule(key);
    // A tenant with no rules yet still gets an empty log entry, while a metric entry is carried
    // over only if there was one.
    auto keep_current = [&] {
      next->Set(key, log_rules.value_or(data::Rule{}));
      if (metric_rules) next->SetMetricRule(key, *metric_rules);
    };

    if (!got.ok()) {
      kit::Error failure = kit::Errorf("get_config for tenant: {} fail: {}", key, got.error());
      LogTenantFailure(client.logger(), got.error(), failure.Message());
      failures.push_back(std::move(failure));
      keep_current();
      continue;
    }
    // The answer's rules are ignored when its update flag is off, even if it lists some.
    if (!got->Updated) {
      client.logger().Debugf("get_config for tenant: {} is not updated", key);
      keep_current();
      continue;
    }

    data::Rule logs, metrics;
    for (model::Config& rule : got->Rules) {
      data::Rule& into = rule.ConfigType == model::kConfigTypeMetric ? metrics : logs;
      // The loop runs over accepted rules, so a rejected rule's version is never stored or sent
      // back as held. A rule missing from the version map is kept without a version.
      if (auto v = got->ConfigVersion.find(rule.ConfigID); v != got->ConfigVersion.end()) {
        into.Versions[rule.ConfigID] = v->second;
      }
      into.Rules.push_back(std::move(rule));
    }
    client.logger().Debugf("get_config for tenant: {} is updated", key);
    metric::GetConfigRuleDiff.Add(1);
    // Both kinds are replaced, even by empty sets. An updated answer without rules therefore
    // clears the tenant, and its next new request sends no versions.
    next->Set(key, std::move(logs));
    next->SetMetricRule(key, std::move(metrics));
    result.updated = true;
  }

  rules.Store(std::move(next));
  // This counts tenants, not rules, and includes those that failed: one failing and one updated
  // tenant give 2.
  metric::TesseraRuleNum.Store(tenants_handled);
  if (!failures.empty()) result.error = kit::Join(failures);
  return result;
}

}  // namespace quillapi
