/*
 * Makes a starting pod wait a random whole number of seconds. The environment gives the pod name,
 * namespace and rate; the pod name leads to a daemon set, whose unavailable count divided by the
 * rate gives an exclusive upper bound. A number below that bound is drawn, from OpenSSL or else
 * from a pseudo-random generator, and slept. Trouble with the daemon set or the rate falls back to
 * a default, while missing cluster settings or a client that cannot be built stop the run.
 */
#include "common/util/pod_jitter.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kit/fatal.h"

namespace util {

namespace {

constexpr int64_t kDefaultMaxSleep = 60;
constexpr double kMinSleep = 1;
constexpr double kMaxSleep = 1200;

// Reads a decimal floating-point number that must take the whole text and be
// a finite number above zero.
kit::Result<double> ParsePositiveFloat(std::string_view text) {
  std::string_view s = text;
  // std::from_chars takes no leading plus sign, so one is dropped here; "+2" reads as 2.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    if (ec == std::errc::result_out_of_range) return kit::Errorf("parsing \"{}\": value out of range", text);
    return kit::Errorf("parsing \"{}\": invalid syntax", text);
  }
  // from_chars also reads "nan" and "inf", which the finite test turns away.
  if (!std::isfinite(v) || v <= 0) return kit::Errorf("parsing \"{}\": must be a positive number", text);
  return v;
}

// n must be at least 1, since the distribution includes both ends, 0 and n - 1.
int64_t FallbackRandInt(int64_t n) {
  static thread_local std::mt19937_64 gen{
      std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

PodEnv PodEnv::From(const EnvLookup& env) {
  PodEnv p;
  if (auto v = env("INIT_QPS")) p.init_qps = *v;
  if (auto v = env("POD_NAMESPACE")) p.pod_namespace = *v;
  if (auto v = env("HOSTNAME")) p.pod_name = *v;
  return p;
}

PodJitterEnv ProcessPodJitterEnv(osenv::Env& env) {
  PodJitterEnv j;
  j.pod = PodEnv::From(LookupIn(env));
  j.load_config = [&env] { return InClusterConfig(env); };
  return j;
}

int64_t MaxSleepSeconds(int64_t unavailable, double qps) {
  if (unavailable <= 0) return kDefaultMaxSleep;
  double m = static_cast<double>(unavailable) / qps;
  // NaN must go first, since std::clamp would hand it through and the cast below needs a number in
  // range. With the clamp, 1 / 4 = 0.25 gives 1 and 5 / 2 = 2.5 rounds to 3.
  if (std::isnan(m)) m = kMinSleep;
  m = std::clamp(m, kMinSleep, kMaxSleep);
  return static_cast<int64_t>(std::round(m));
}

int64_t GetMaxSleepTime(const KubeClient& client, const PodEnv& env, const PlainLog& log) {
  // "tessera-ds-x7k2p" gives "tessera-ds". A name without a dash, or with its only dash in front,
  // leaves nothing to ask for, so no request is sent.
  size_t dash = env.pod_name.rfind('-');
  std::string name = dash == std::string::npos ? std::string() : env.pod_name.substr(0, dash);
  kit::Result<DaemonSetStatus> ds =
      name.empty()
          ? kit::Result<DaemonSetStatus>(kit::Errorf("pod name \"{}\" does not name a daemon set", env.pod_name))
          : client.GetDaemonSet(env.pod_namespace, name);
  if (!ds) {
    log(fmt::format("get daemonset {} err: {}, use default sleep time", name, ds.error()));
    return kDefaultMaxSleep;
  }
  double qps = 1;
  if (auto q = ParsePositiveFloat(env.init_qps); q) {
    qps = *q;
  } else {
    log(fmt::format("INIT_QPS is not right. value: {}, err: {}", env.init_qps, q.error()));
  }
  return MaxSleepSeconds(ds->number_unavailable, qps);
}

kit::Result<int64_t> CryptoRandInt(int64_t n) {
  if (n <= 0) return kit::Errorf("invalid argument to random draw: {}", n);
  const uint64_t un = static_cast<uint64_t>(n);
  // Rejection sampling keeps the draw uniform: values from the incomplete
  // last block of size n are drawn again.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % un + 1) % un;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      unsigned long code = ERR_get_error();
      char buf[256] = "random source failed";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      // Further queued errors are dropped so that a later OpenSSL call on this thread does not
      // report them as its own.
      ERR_clear_error();
      return kit::Error::New(buf);
    }
    // For n = 30, 2^64 leaves 16 over, so the 16 highest values are drawn again.
    if (v <= limit) return static_cast<int64_t>(v % un);
  }
}

kit::Result<kit::Duration> SleepRandomTimeByPodNum(const PodJitterEnv& env) {
  auto cfg = env.load_config();
  if (!cfg) {
    const std::string why = "unable to get kubeconfig";
    env.log(why);
    if (env.exit) {
      env.exit(1);
    } else {
      kit::FatalExit(1, why);
    }
    return kit::Duration(0);
  }
  KubeConfig kc = *cfg;
  kc.qps = 50;
  kc.burst = 100;
  auto client = env.new_client(kc);
  if (!client) {
    // Without a client the pod count cannot be read, and the init step must
    // not pretend to have waited.
    return kit::Errorf("unable to build kubernetes client: {}", client.error());
  }

  // The maximum is at least 1, so both draws below get a valid range.
  int64_t m = GetMaxSleepTime(**client, env.pod, env.log);
  int64_t r = 0;
  if (auto drawn = env.crypto_rand(m); drawn) {
    r = *drawn;
  } else {
    env.log(fmt::format("crypto random error {}", drawn.error()));
    r = FallbackRandInt(m);
  }
  kit::Duration wait = std::chrono::seconds(r);
  if (env.sleep) {
    env.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
  return wait;
}

void SleepRandomTimeByPodNum(osenv::Env& env) {
  if (kit::Result<kit::Duration> slept = SleepRandomTimeByPodNum(ProcessPodJitterEnv(env)); !slept) {
    kit::FatalExit(1, slept.error().Message());
  }
}

}  // namespace util
