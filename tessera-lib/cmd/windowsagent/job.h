// The supervisor's side of running the agent: the resource limits taken
// from the service options, and the named resource job that the daemon,
// the agent and everything they start share.
//
//   auto limits = windowsagent::ResolveLimits("200%", "2G", 8);  // 2500, 2 GiB
//   auto joined = windowsagent::JoinResources(env, home, "200%", "2G");
//
// One resource job per home directory (JobName). A daemon that joins while
// a member of the job started under other limits still lives is refused;
// once none is left the job starts anew with the new limits. On this
// platform the job is platform::ResourceJob (platform/resource_job.h).
//
// Everything here is safe from any thread; a Job is owned by one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "basis/filepath/filepath.h"
#include "kit/result.h"
#include "platform/osenv/env.h"
#include "platform/resource_job.h"

namespace windowsagent {

// A job: the resource job, or the kill-on-close group of one agent run
// (the process group its agent leads).
class Job {
 public:
  Job() = default;
  explicit Job(std::shared_ptr<platform::ResourceJob> resource) : resource_(std::move(resource)) {}
  static Job Group(pid_t leader) {
    Job j;
    j.group_ = leader;
    return j;
  }
  platform::ResourceJob* resource() const { return resource_.get(); }
  // Lets go of the job; closing a run's group ends every process in it.
  kit::Error Close();

 private:
  std::shared_ptr<platform::ResourceJob> resource_;
  pid_t group_ = 0;
};

struct Limits {
  uint32_t rate = 0;    // CPU rate, 1/10000 of all processors
  uint64_t memory = 0;  // bytes
};

// Turns --cpu (a percentage, 100% one processor) and --memory (a byte
// size; a bare k, m, g or t is binary: 2G is 2 GiB, 2GB is 2*10^9 bytes)
// into the job's limits, for `processors` processors.
kit::Result<Limits> ResolveLimits(std::string_view cpu, std::string_view memory, uint32_t processors);

// "Global\Tessera.Resource." and 32 hexadecimal digits of the SHA-256 of
// the cleaned home path (lower-cased in the Windows flavour, whose paths
// ignore letter case).
std::string JobName(std::string_view home, filepath::Flavor flavor = filepath::kHostFlavor);

struct Joined {
  Job job;
  Limits limits;
  // Which limits hold on this host, and why not.
  platform::JobEnforcement enforced;
};

// Joins process `pid` (the caller by default) to the resource job of
// `home`, making the job with the limits of `cpu` and `memory` when it has
// none. Limits the host cannot enforce do not fail the join: `enforced`
// says which hold.
kit::Result<Joined> JoinResources(osenv::Env& env, std::string_view home, std::string_view cpu, std::string_view memory,
                                  const platform::JobPlaces& places = platform::DefaultJobPlaces(), pid_t pid = 0);

}  // namespace windowsagent
