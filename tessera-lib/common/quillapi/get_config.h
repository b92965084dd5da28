// The rule request: which collection rules apply to this host.
//
// GetConfig asks the log service, for every tenant at once, for the rules
// that apply to this host (its IP and machine-group labels), sending the
// versions of the rules the agent already holds, and publishes a new rule
// registry in the agent's data::RulesRef, built from the answers: an updated answer
// replaces the tenant's rules, an answer that is not updated and a failed
// request keep the rules the tenant had. Tenants that left the tenant table
// disappear from the registry. A round waits for the answers at most its
// bound (the fetch period): a tenant that has not answered by then counts
// as failed for the round, and its request stays open into the next rounds
// (TenantRequests) without a second one to it.
//
//   quillapi::ConfigRequests requests("get_config", clock, stop);
//   auto r = quillapi::GetConfig(client, rules, tenants, requests, period, agent);  // r.updated; r.error
//
// Thread safety: GetConfig runs on the rule fetcher's task (each tenant's
// request on a task of its own); the registry it builds is private until
// published with one reference exchange, so readers see the old or the new
// registry whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brisa/describe.h"
#include "common/credentials/provider_map.h"
#include "common/data/rules.h"
#include "common/model/config.h"
#include "common/quillapi/tenant_requests.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"

namespace quillapi {

class Client;

// One rule of the answer: the rule model plus the topic kind of a metric
// rule (0 a log topic, 2 a metric topic). This TopicType takes the JSON key
// "TopicType" from the rule model's text field of the same name, which the
// request fills for metric rules.
struct GetConfigItem : model::Config {
  uint8_t TopicType = 0;
};
BRISA_DESCRIBE_BEGIN(GetConfigItem, "quillapi.getConfigItem")
  brisa_describer.Field<model::Config>("Config", 0, "", true, true);
  BRISA_FIELD(TopicType, R"(json:"TopicType")")
BRISA_DESCRIBE_END()

struct GetConfigResponse {
  std::vector<GetConfigItem> Configs;
  std::map<std::string, int64_t> ConfigVersion;
  bool Updated = false;
};
BRISA_DESCRIBE_BEGIN(GetConfigResponse, "quillapi.GetConfigResponse")
  BRISA_FIELD(Configs, R"(json:"Inputs")")
  BRISA_FIELD(ConfigVersion, R"(json:"ConfVersion")")
  BRISA_FIELD(Updated, R"(json:"ConfigUpdate")")
BRISA_DESCRIBE_END()

// What one tenant's request gave: the accepted (pre-handled) rules, the
// answer's version map and its update flag.
struct TenantConfigs {
  std::vector<model::Config> Rules;
  std::map<std::string, int64_t> ConfigVersion;
  bool Updated = false;
};

// One tenant's request, sending `versions` as "CfgVersion" (left out when
// empty), under a 60 s child of `stop`. Rules are pre-handled with the
// agent's record `agent` (model::Config::PreHandle); those that fail are
// counted, logged and left out.
kit::Result<TenantConfigs> GetTenantConfig(Client& client, const std::map<std::string, int64_t>& versions,
                                           credentials::ProviderWrapper& tenant, const common::Config& agent,
                                           const kit::Context& stop = kit::Background());

// The open rule requests of the tenants, kept from round to round.
using ConfigRequests = TenantRequests<TenantConfigs>;

struct GetConfigResult {
  bool updated = false;  // at least one tenant's rules were updated
  // Every failing tenant's "get_config for tenant: <key> fail: <cause>",
  // combined; empty when all succeeded.
  kit::Error error;
};

// One round over `tenants` (key -> tenant) with the open requests of
// `requests`, waiting at most `bound` for answers (none: for every
// answer), then publishes the new registry in `rules` (whose registry gave
// the versions sent). A tenant without an answer
// fails with "get_config for tenant: <key> fail: no answer within <bound>,
// the request stays open" and keeps its rules. The rules are pre-handled
// with `agent`, which must outlive the open requests.
GetConfigResult GetConfig(Client& client, data::RulesRef& rules, const credentials::WrapperMap& tenants,
                          ConfigRequests& requests, std::optional<kit::Duration> bound, const common::Config& agent);
// One round over `tenants` that waits for every answer.
GetConfigResult GetConfig(Client& client, data::RulesRef& rules, const credentials::WrapperMap& tenants,
                          const common::Config& agent);

}  // namespace quillapi
