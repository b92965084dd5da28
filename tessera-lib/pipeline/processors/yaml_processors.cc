#include "pipeline/processors/yaml_processors.h"

#include <atomic>

#include "basis/logp/global.h"
#include "common/model/pipeline_config.h"

namespace processors {

namespace {

// The chain is published atomically: InitYamlProcessors runs after the
// inputs have started, while harvesters may already read it.
struct Global {
  std::mutex mu;  // YamlProcessorsMutex
  std::atomic<std::shared_ptr<Processors>> chain;
  std::mutex log_mu;
  logp::AlarmLogger log;
};

Global& G() {
  static auto* g = new Global();
  return *g;
}

logp::AlarmLogger Log() {
  std::lock_guard<std::mutex> lock(G().log_mu);
  return G().log;
}

}  // namespace

std::shared_ptr<Processors> YamlProcessors() { return G().chain.load(std::memory_order_acquire); }

std::mutex& YamlProcessorsMutex() { return G().mu; }

kit::Error InitYamlProcessors(const std::vector<std::shared_ptr<config::C>>& trees, Context ctx) {
  logp::AlarmLogger log = model::BindAlarmLogger(logp::NewLogger("processors"), model::AgentRuleContext());
  {
    std::lock_guard<std::mutex> lock(G().log_mu);
    G().log = log;
  }
  ctx.log = log;
  ctx.share = nullptr;
  auto chain = New(trees, ctx, ChainKind::kGlobal);
  if (!chain) return chain.error();
  G().chain.store(std::shared_ptr<Processors>(std::move(*chain)), std::memory_order_release);
  return {};
}

RunResult RunYamlProcessors(message::Event* event) {
  std::shared_ptr<Processors> chain = YamlProcessors();
  if (!chain) return {event, {}};
  std::lock_guard<std::mutex> lock(G().mu);
  return chain->Run(event);
}

bool GlobalChainProtects() {
  std::shared_ptr<Processors> chain = YamlProcessors();
  return chain && chain->Protects();
}

int YamlProcessorsNum() { return Num(YamlProcessors().get()); }

void CloseYamlProcessors() {
  logp::AlarmLogger log = Log();
  log.Infof("closing yaml processors...");
  // Without the chain's mutex: a run that waits holds it until its wait ends.
  if (std::shared_ptr<Processors> chain = YamlProcessors()) chain->Stop();
  log.Infof("yaml processors closed");
}

}  // namespace processors
