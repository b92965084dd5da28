// The parts of the agent a test builds one of its components with, made in
// one line, in place of the process-wide configuration record that a test
// would otherwise change and put back:
//
//   testagent::Parts agent;
//   agent.settings.Input.Log.JSONInitialFieldCapacity = 20;
//   auto p = processors::Load("json", *tree, agent.Processors(log));
//
// Each part is the test's own: changing one touches no other test. The
// components handed them must not outlive the Parts.
#pragma once

#include <utility>

#include "basis/logp/alarm_logger.h"
#include "common/config.h"
#include "kit/timer.h"
#include "pipeline/processors/processor.h"

namespace testagent {

struct Parts {
  // The agent's configuration record: the built-in defaults until the test
  // changes them.
  common::Config settings;
  // The clock of the component's timers and dates; it moves when the test
  // moves it.
  kit::FakeClock clock;

  // The context of a processor chain over `settings` and `clock`, with
  // `log` (no tenants, no share).
  processors::Context Processors(logp::AlarmLogger log = {}) {
    processors::Context ctx;
    ctx.log = std::move(log);
    ctx.settings = &settings;
    ctx.clock = &clock;
    return ctx;
  }
};

}  // namespace testagent
