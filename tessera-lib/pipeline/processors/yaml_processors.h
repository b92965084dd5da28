// The process-wide global chain, built from the agent configuration key
// `processors`, which every harvester runs after its rule's own chain.
//
// It is one instance shared by all harvester tasks, so that its processors
// act agent-wide (one rate limit for all files, say); every run holds
// YamlProcessorsMutex(). RunYamlProcessors does both.
//
//   if (auto err = processors::InitYamlProcessors(cfg.YamlProcessors, ctx)) ...  // start-up
//   processors::RunResult r = processors::RunYamlProcessors(&event);        // per record
//   processors::CloseYamlProcessors();                                      // shut-down
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/processors/processors.h"

namespace processors {

// The global chain; null until built, and when `processors` lists nothing.
// Safe to call from any thread; the chain itself is run only under
// YamlProcessorsMutex().
std::shared_ptr<Processors> YamlProcessors();
// Held around every run of the global chain.
std::mutex& YamlProcessorsMutex();

// Makes the alarm logger "processors" (its alarms go to the agent-wide rule
// context) and builds the global chain from `trees` with `ctx`, whose
// logger it replaces by that one. An error leaves the global chain as it
// was. Called once at start-up, after conditions::Init.
kit::Error InitYamlProcessors(const std::vector<std::shared_ptr<config::C>>& trees, Context ctx);

// Runs the global chain on `event` under its mutex; without a chain the
// event passes unchanged.
RunResult RunYamlProcessors(message::Event* event);

// Whether the global chain holds a processor that protects record values
// (Processors::Protects); false without a chain. Takes no lock.
bool GlobalChainProtects();

// Num of the global chain (0 without one); takes no lock.
int YamlProcessorsNum();

// Logs "closing yaml processors..." and "yaml processors closed" through
// the chain's alarm logger, and stops the chain (Processors::Stop): a
// record waiting in it goes on at once. The chain stays usable, without
// waits.
void CloseYamlProcessors();

}  // namespace processors
