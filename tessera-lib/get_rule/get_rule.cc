/*
 * Fetches rules on one task and passes a change on through two blocking sends in a fixed order.
 * Start picks one of two loops, which differ in whether a failed fetch is tried again; both go
 * through DoGetRule and end when WaitPeriod returns false. Closing done_ ends the waits on the
 * consumers and the period, while cancelling requests_ deals with requests in flight.
 */
#include "get_rule/get_rule.h"

#include "basis/logp/global.h"
#include "common/data/rules.h"
#include "common/model/pipeline_config.h"

namespace get_rule {

GetRule::GetRule(Options opts)
    : opts_(std::move(opts)),
      requests_("get_config", *opts_.Clock, opts_.Stop),
      logger_(model::BindAlarmLogger(logp::NewLogger("get_rule"), opts_.Alarms), logp::CommonTriggerValue.load()) {
  if (!opts_.Fetch) {
    opts_.Fetch = [this] {
      return quillapi::GetConfig(*opts_.Client, *opts_.Rules,
                                 opts_.Tenants ? opts_.Tenants() : credentials::WrapperMap{}, requests_,
                                 opts_.Settings->GetRule.Period, *opts_.Settings);
    };
  }
}

GetRule::~GetRule() {
  // A fetcher dropped without Stop still ends its task.
  if (task_ && !stopped_) {
    // stopped_ keeps done_ from being closed a second time after Stop.
    requests_.Cancel();
    done_.Close();
  }
  if (task_) task_.Join();
}

kit::Result<std::unique_ptr<GetRule>> NewGetRule(Options opts) { return std::make_unique<GetRule>(std::move(opts)); }

void GetRule::Start() {
  logger_.Info("starting get_rule...");
  task_ = kit::Go("get_rule", [this] {
    if (opts_.Settings->GetRule.EnableRetry) {
      RetryGetRuleLoop();
    } else {
      GetRuleLoop();
    }
  });
  logger_.Info("get_rule started");
}

void GetRule::Stop() {
  logger_.Info("stopping get_rule...");
  stopped_ = true;
  // Cancelling and closing come before the join, because the task may be waiting on either.
  // requests_ is joined last, when the task can no longer start a fetch.
  requests_.Cancel();
  done_.Close();
  if (task_) task_.Join();
  requests_.Join();
  logger_.Info("get_rule stopped");
}

bool GetRule::WaitPeriod() {
  kit::Timer timer = kit::NewTimer(opts_.Settings->GetRule.Period, *opts_.Clock);
  bool fired = false;
  // A closed channel stays ready to receive, so a Stop that came before this wait still ends it.
  kit::Select(kit::RecvCase(timer.C(), [&] { fired = true; }), kit::RecvCase(done_, [] {}));
  if (!fired) timer.Stop();
  return fired;
}

void GetRule::GetRuleLoop() {
  logger_.Info("get_rule without retry policy started");
  do {
    (void)DoGetRule();
  } while (WaitPeriod());
  logger_.Info("get_rule without retry policy stopped");
}

void GetRule::RetryGetRuleLoop() {
  logger_.Info("get_rule with retry policy started");
  do {
    const common::GetRule& settings = opts_.Settings->GetRule;
    for (int64_t i = 0; i < settings.RetryNum; ++i) {
      // An unchanged answer without an error counts as success and ends the tries. With RetryNum 0
      // the cycle makes no fetch at all.
      if (DoGetRule().ok()) break;
      // The pause is not cut short by Stop.
      kit::NewTimer(settings.RetryInterval, *opts_.Clock).C().Recv();
    }
  } while (WaitPeriod());
  logger_.Info("get_rule with retry policy stopped");
}

kit::Error GetRule::DoGetRule() {
  quillapi::GetConfigResult got = opts_.Fetch();
  if (!got.updated) {
    logger_.InfofSampling("currently gotten rules have not been updated: \n{} ", opts_.Rules->Load()->JsonString());
    return got.error;
  }
  logger_.InfofReset("currently gotten rules have been updated: \n{} ", opts_.Rules->Load()->JsonString());
  bool stopped = false;
  kit::Select(kit::SendCase(GetRuleCh, kit::Unit{}, [] {}), kit::RecvCase(done_, [&] { stopped = true; }));
  // Returning no error makes the retrying loop break instead of pausing for another try.
  if (stopped) return {};
  kit::Select(kit::SendCase(MetricRuleCh, kit::Unit{}, [] {}), kit::RecvCase(done_, [] {}));
  // An error that came along with changed rules is returned after both signals, so the retrying
  // loop still tries again.
  return got.error;
}

}  // namespace get_rule
