// Start-up jitter by pod number.
//
// When many agent pods of one daemon set start together, each first waits a
// random whole number of seconds below a maximum that grows with the number
// of pods the daemon set reports as unavailable, so that they do not all ask
// for their rules at once. SleepRandomTimeByPodNum is that wait; the
// container init step runs it.
//
// Messages go to the plain standard-error log (the agent's own logging is
// not set up at that point).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "basis/logp/stdlog.h"
#include "common/util/kube_client.h"
#include "kit/duration.h"
#include "kit/result.h"

namespace util {

// The pod's identity as its environment gives it. An unset variable gives
// the default; a variable set to an empty value stays empty.
struct PodEnv {
  std::string init_qps = "1";             // INIT_QPS
  std::string pod_namespace = "default";  // POD_NAMESPACE
  std::string pod_name = "tessera";       // HOSTNAME

  static PodEnv From(const EnvLookup& env);
};

// One line to the plain standard-error log (logp::StdLogPrint by default).
using PlainLog = std::function<void(std::string_view line)>;

// The upper bound (exclusive) of the wait in whole seconds: 60 when no pod
// is unavailable, else unavailable / qps held within 1 and 1200 and rounded
// half away from zero. qps must be positive and finite.
int64_t MaxSleepSeconds(int64_t unavailable, double qps);

// Reads the daemon set the pod belongs to (the pod name up to its last "-")
// and returns MaxSleepSeconds for it. A daemon set that cannot be read (or a
// pod name that names none) gives 60; a QPS text that is not a positive
// number counts as 1. Both are logged to `log`.
int64_t GetMaxSleepTime(const KubeClient& client, const PodEnv& env, const PlainLog& log = logp::StdLogPrint);

// A whole number drawn uniformly from [0, n) from the cryptographic random
// source; n must be at least 1.
kit::Result<int64_t> CryptoRandInt(int64_t n);

// Everything the wait touches outside itself, so that it can run against a
// stand-in cluster and a fake clock.
struct PodJitterEnv {
  PodEnv pod;
  std::function<kit::Result<KubeConfig>()> load_config;  // required
  std::function<kit::Result<std::unique_ptr<KubeClient>>(const KubeConfig&)> new_client = NewKubeClient;
  std::function<kit::Result<int64_t>(int64_t)> crypto_rand = CryptoRandInt;
  std::function<void(kit::Duration)> sleep;  // empty: the calling thread sleeps
  PlainLog log = logp::StdLogPrint;
  std::function<void(int)> exit;  // empty: ends the process
};

// Runs the wait with the given surroundings and returns the time slept. When
// no cluster settings are found it logs "unable to get kubeconfig" and calls
// exit(1) (a replaced exit that returns makes this return zero). A client
// that cannot be built is the wait's fatal stop, returned as the error
// "unable to build kubernetes client: <cause>" for the caller to report
// before the process ends.
kit::Result<kit::Duration> SleepRandomTimeByPodNum(const PodJitterEnv& env);

// The surroundings of the wait for this process: the pod and the cluster
// settings as the variables and files of `env` (which must outlive the
// result) give them, the real client, random source, sleep and exit.
PodJitterEnv ProcessPodJitterEnv(osenv::Env& env);

// The wait for this process, in the surroundings `env` gives: blocks the
// caller for the chosen time; its fatal stop ends the process with status
// 1 (kit::FatalExit).
void SleepRandomTimeByPodNum(osenv::Env& env);

}  // namespace util
