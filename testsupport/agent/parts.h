// The parts of the agent a test builds one of its components with, made in
// one line: the settings, the clock and the files and environment variables.
//
//   testagent::Parts agent;
//   agent.settings.Input.Log.JSONInitialFieldCapacity = 20;
//   auto p = processors::Load("json", *tree, agent.Processors(log));
//   agent.env.Set("HOME", "/home/q");                              // a variable of its own
//   agent.files.Inject(testsupport::FaultEnv::Op::kSync, EIO);    // the next sync fails
//
// Each part is the test's own: changing one touches no other test. The
// components handed them must not outlive the Parts.
#pragma once

#include <utility>

#include "basis/logp/alarm_logger.h"
#include "common/config.h"
#include "kit/timer.h"
#include "pipeline/processors/processor.h"
#include "testsupport/fault_env.h"
#include "testsupport/vars_env.h"

namespace testagent {

struct Parts {
  // The agent's configuration record: the built-in defaults until the test
  // changes them.
  common::Config settings;
  // The clock of the component's timers and dates; it moves when the test
  // moves it.
  kit::FakeClock clock;
  // The component's files: an in-memory file system that fails on request
  // and can crash (testsupport/fault_env.h).
  testsupport::FaultEnv files;
  // The component's environment: `files`, and variables of the test's own
  // (none until it sets them).
  testsupport::VarsEnv env{files};

  // The context of a processor chain over `settings`, `clock` and `env`,
  // with `log` (no tenants, no share).
  processors::Context Processors(logp::AlarmLogger log = {}) {
    processors::Context ctx;
    ctx.log = std::move(log);
    ctx.settings = &settings;
    ctx.clock = &clock;
    ctx.env = &env;
    return ctx;
  }
};

}  // namespace testagent
