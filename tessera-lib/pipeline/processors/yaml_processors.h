// The global chain, built from the agent configuration key `processors`,
// which every harvester runs after its rule's own chain.
//
// The agent owns one (instance::Agent) and hands it to the harvesters and
// to every rule's chain builder (Context::global). It is one instance shared
// by all harvester tasks, so that its processors act agent-wide (one rate
// limit for all files, say); every run holds its mutex.
//
//   if (auto err = chain.Init(cfg.YamlProcessors, ctx)) ...  // start-up
//   processors::RunResult r = chain.Run(&event);             // per record
//   chain.Close();                                            // shut-down
//
// Thread safety: every method may be called from any thread; Init runs once
// at start-up, before the rules' chains are built.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/processors/processors.h"

namespace processors {

class GlobalChain {
 public:
  GlobalChain() = default;
  GlobalChain(const GlobalChain&) = delete;
  GlobalChain& operator=(const GlobalChain&) = delete;

  // Makes the alarm logger "processors" (its alarms go to the agent-wide
  // rule context) and builds the chain from `trees` with `ctx`, whose logger
  // it replaces by that one. An error leaves the chain as it was.
  kit::Error Init(const std::vector<std::shared_ptr<config::C>>& trees, Context ctx);

  // The chain; null until built, and when `processors` lists nothing. The
  // chain itself is run only under the mutex (Run).
  std::shared_ptr<Processors> Chain() const;

  // Runs the chain on `event` under its mutex; without a chain the event
  // passes unchanged.
  RunResult Run(message::Event* event);

  // Whether the chain holds a processor that protects record values
  // (Processors::Protects); false without a chain. Takes no lock.
  bool Protects() const;

  // Num of the chain (0 without one); takes no lock.
  int Num() const;

  // Logs "closing yaml processors..." and "yaml processors closed" through
  // the chain's alarm logger, and stops the chain (Processors::Stop): a
  // record waiting in it goes on at once. The chain stays usable, without
  // waits.
  void Close();

 private:
  logp::AlarmLogger Log() const;

  // Held around every run of the chain.
  std::mutex mu_;
  // Published atomically: harvesters may read it while it is built.
  std::atomic<std::shared_ptr<Processors>> chain_;
  mutable std::mutex log_mu_;
  logp::AlarmLogger log_;  // guarded by log_mu_
};

}  // namespace processors
