/*
 * Builds one processor chain and shares it between threads. Init publishes the finished chain
 * through an atomic pointer, and readers load their own shared_ptr from it. Only Run takes mu_, so
 * records pass one at a time.
 */
#include "pipeline/processors/yaml_processors.h"

#include "basis/logp/global.h"
#include "common/model/pipeline_config.h"

namespace processors {

logp::AlarmLogger GlobalChain::Log() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return log_;
}

std::shared_ptr<Processors> GlobalChain::Chain() const { return chain_.load(std::memory_order_acquire); }

kit::Error GlobalChain::Init(const std::vector<std::shared_ptr<config::C>>& trees, Context ctx) {
  logp::AlarmLogger log = model::BindAlarmLogger(logp::NewLogger("processors"), ctx.agent_alarms);
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_ = log;
  }
  ctx.log = log;
  ctx.share = nullptr;
  auto chain = New(trees, ctx, ChainKind::kGlobal);
  // The logger set above stays in place even when the build fails.
  if (!chain) return chain.error();
  chain_.store(std::shared_ptr<Processors>(std::move(*chain)), std::memory_order_release);
  return {};
}

RunResult GlobalChain::Run(message::Event* event) {
  // This reference keeps the chain alive until the run ends.
  std::shared_ptr<Processors> chain = Chain();
  if (!chain) return {event, {}};
  std::lock_guard<std::mutex> lock(mu_);
  return chain->Run(event);
}

bool GlobalChain::Protects() const {
  std::shared_ptr<Processors> chain = Chain();
  return chain && chain->Protects();
}

int GlobalChain::Num() const { return processors::Num(Chain().get()); }

void GlobalChain::Close() {
  // Log() returns a copy, so log_mu_ is not held while the chain stops.
  logp::AlarmLogger log = Log();
  log.Infof("closing yaml processors...");
  // Without the chain's mutex: a run that waits holds it until its wait ends.
  if (std::shared_ptr<Processors> chain = Chain()) chain->Stop();
  log.Infof("yaml processors closed");
}

}  // namespace processors
