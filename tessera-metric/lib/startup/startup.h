// The start of the metrics library: one explicit call, made by the agent's
// main before anything else, instead of static initialisers.
//
// Init starts the library clock, the interning cleaner, the log throttler
// "proxyProtocolReadError" and the group-watcher cleaner (tasks of the kit's
// registry, stopped by the kit's exit step), snapshots and expands the
// environment, fixes the available processor count, and registers every
// flag and counter of the library's packages with their defaults. A second
// call changes nothing.
#pragma once

#include "kit/timer.h"
#include "lib/cgroup/cgroup.h"
#include "lib/fscore/fscore.h"
#include "platform/osenv/env.h"

namespace startup {

struct Options {
  kit::Clock* clock = nullptr;  // default: the system clock
  osenv::Env* env = nullptr;    // the files the library reads; required
  cgroup::Paths cgroup_paths;
  // The HTTP GET of remote reads; none leaves addresses unreadable.
  fscore::Fetcher fetch;
};

void Init(const Options& opts);

// The library's digest of an empty payload, kept at start.
const std::string& EmptyPayloadDigest();

}  // namespace startup
