// The parts of the agent a test builds one of its components with, made in
// one line, in place of the process-wide configuration record that a test
// would otherwise change and put back:
//
//   testagent::Parts agent;
//   agent.settings.Input.Log.JSONInitialFieldCapacity = 20;
//   jsonproc::Register(agent.processor_registry);
//   auto p = processors::New(trees, agent.Processors(log));
//
// Each part is the test's own: changing one touches no other test. The
// components handed them must not outlive the Parts.
#pragma once

#include <utility>

#include "basis/logp/alarm_logger.h"
#include "common/config.h"
#include "kit/timer.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/registry.h"

namespace testagent {

struct Parts {
  // The agent's configuration record: the built-in defaults until the test
  // changes them.
  common::Config settings;
  // The clock of the component's timers and dates; it moves when the test
  // moves it.
  kit::FakeClock clock;
  // The processors chains are built from: empty until the test registers
  // the packages it uses.
  processors::Registry processor_registry;

  // The context of a processor chain over `settings`, `clock` and
  // `processor_registry`, with `log` (no tenants, no share).
  processors::Context Processors(logp::AlarmLogger log = {}) {
    processors::Context ctx;
    ctx.log = std::move(log);
    ctx.settings = &settings;
    ctx.clock = &clock;
    ctx.registry = &processor_registry;
    return ctx;
  }
};

}  // namespace testagent
