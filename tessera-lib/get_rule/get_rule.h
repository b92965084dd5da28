// The rule fetcher.
//
// GetRule is the agent's periodic task that fetches the collection rules
// of every tenant (quillapi::GetConfig, which publishes the new rule
// registry) at start and then one `get_rule.period` after the end of each
// cycle. When the rules changed it hands a signal to the reloader on
// GetRuleCh and then one to the metric-rule consumer on MetricRuleCh; both
// channels have capacity 0, so the fetcher waits until each consumer takes
// its signal, and Stop ends either wait. With `get_rule.enable_retry` a
// cycle tries up to `get_rule.retry_num` times, pausing
// `get_rule.retry_interval` after each failed try.
//
//   auto fetcher = get_rule::NewGetRule(opts);
//   fetcher->Start();
//   reloader->GetRuleCh = fetcher->GetRuleCh;
//   ...
//   fetcher->Stop();   // after the consumers were stopped
//
// Each fetch asks every tenant at once and waits for the answers at most
// one `get_rule.period` (quillapi::GetConfig with the fetcher's
// quillapi::ConfigRequests): a tenant that has not answered by then keeps
// its rules for that fetch and its request stays open, without a second one
// to it.
//
// A fetcher is started once and stopped once. Stop ends the requests in
// flight (as the stop context does), does not cut short a pause between
// tries, and returns once the task has finished what it was doing. The
// settings are the `get_rule` section of the record it is given
// (Options::Settings).
//
// Thread safety: Start and Stop from one controlling thread; the channels
// are safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "basis/logp/count_logger.h"
#include "common/config.h"
#include "common/credentials/provider_map.h"
#include "common/model/pipeline_config.h"
#include "common/quillapi/get_config.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace get_rule {

struct Options {
  // The agent's record; must outlive the fetcher. Its `get_rule` section:
  // period, retries and their pause; the whole record: the pre-handling of
  // the fetched rules (quillapi::GetConfig).
  const common::Config* Settings = &common::BuiltInDefaults();
  // The periods' and pauses' timers. Must outlive the fetcher.
  kit::Clock* Clock = &kit::SystemClock();
  // The agent's rule registry (GlobalRules): fetched into and logged after
  // each fetch; required. Must outlive the fetcher.
  data::RulesRef* Rules = nullptr;
  // The log-service client the fetches go through; required unless `Fetch`
  // is given. Must outlive the fetcher.
  quillapi::Client* Client = nullptr;
  // One fetch of every tenant's rules; when empty, quillapi::GetConfig
  // with `Client` over the tenants of `Tenants` into `Rules`.
  std::function<quillapi::GetConfigResult()> Fetch;
  // The tenants, asked at each fetch; null: none.
  std::function<credentials::WrapperMap()> Tenants;
  // The agent's stop: ends every request (Stop ends them too).
  kit::Context Stop;
  // The agent-level alarms the fetcher's alarm logger raises (the run's
  // model::NewAgentRuleContext); null: none are raised.
  std::shared_ptr<const model::RuleContext> Alarms = nullptr;
};

class GetRule {
 public:
  explicit GetRule(Options opts = {});
  ~GetRule();
  GetRule(const GetRule&) = delete;
  GetRule& operator=(const GetRule&) = delete;

  // Starts the fetch task; the first fetch runs at once.
  void Start();
  // Ends the task (after the cycle step in progress) and waits for it.
  void Stop();

  // Changed rules, for the reloader.
  const kit::Chan<kit::Unit> GetRuleCh = kit::MakeChan<kit::Unit>(0);
  // Changed rules, for the metric-rule consumer.
  const kit::Chan<kit::Unit> MetricRuleCh = kit::MakeChan<kit::Unit>(0);

 private:
  void GetRuleLoop();
  void RetryGetRuleLoop();
  // One fetch; its error decides whether the retrying loop tries again.
  kit::Error DoGetRule();
  // Waits one period; false when Stop came first.
  bool WaitPeriod();

  Options opts_;
  quillapi::ConfigRequests requests_;
  logp::CountLogger logger_;
  const kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  bool stopped_ = false;  // Stop ran (controlling thread only)
  kit::Task task_;
};

// A new fetcher; the error is always empty.
kit::Result<std::unique_ptr<GetRule>> NewGetRule(Options opts = {});

}  // namespace get_rule
