// The parts of the agent a test builds one of its components with, made in
// one line: the settings, the clock and the files and environment variables.
//
//   testagent::Parts agent;
//   agent.settings.Input.Log.JSONInitialFieldCapacity = 20;
//   jsonproc::Register(agent.processor_registry);
//   auto p = processors::New(trees, agent.Processors(log));
//   agent.env.Set("HOME", "/home/q");                              // a variable of its own
//   agent.files.Inject(testsupport::FaultEnv::Op::kSync, EIO);    // the next sync fails
//
// Each part is the test's own: changing one touches no other test. The
// components handed them must not outlive the Parts.
#pragma once

#include <utility>

#include "basis/logp/alarm_logger.h"
#include "common/config.h"
#include "common/host/host.h"
#include "kit/timer.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/registry.h"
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
  // The processors chains are built from: empty until the test registers
  // the packages it uses.
  processors::Registry processor_registry;
  // The host identity: empty until the test sets its values.
  host::Identity host;

  // The context of a processor chain over `settings`, `clock`, `env`,
  // `processor_registry` and `host`, with `log` (no tenants, no share).
  processors::Context Processors(logp::AlarmLogger log = {}) {
    processors::Context ctx;
    ctx.log = std::move(log);
    ctx.settings = &settings;
    ctx.clock = &clock;
    ctx.env = &env;
    ctx.registry = &processor_registry;
    ctx.host = &host;
    return ctx;
  }
};

}  // namespace testagent
