/*
 * Settles the memory budget first and the processor count second, writes both back into the
 * configuration, then derives the limits that depend on memory. For each of the two, a configured
 * value wins over the environment variable, which wins over the default. InitCpuMemoryWith runs
 * the steps in order and returns at the first error, so the derived caps are touched only once
 * both values are accepted. The gauges and the two atomics behind Applied() are process-wide and
 * keep what the last run stored.
 */
#include "resource/cpu_memory.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "basis/cfgtype/bytesize.h"
#include "basis/logp/logp.h"
#include "basis/metric/metric_list.h"
#include "platform/allocator.h"
#include "platform/processors.h"

namespace resource {
namespace {

constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;

// Atomic so that Applied() can be called from any thread. The memory limit is stored before the
// processors are settled, so it changes even when that later step fails.
std::atomic<int64_t> applied_max_procs{0};
std::atomic<int64_t> applied_soft_memory_limit{0};

// value x percent / 100 in integers, truncated toward zero. The product is
// taken wide so that no budget a host can have overflows it.
int64_t Percent(int64_t value, int64_t percent) {
  // Multiplying before dividing keeps the precision: 15 percent of 1073741824 is 161061273.6 and
  // gives 161061273.
  return static_cast<int64_t>(static_cast<__int128>(value) * percent / 100);
}

// trunc(value x ratio) in double precision.
int64_t Scale(int64_t value, double ratio) {
  // For example 1073741824 x 0.8 = 858993459.2 gives 858993459.
  return static_cast<int64_t>(std::trunc(static_cast<double>(value) * ratio));
}

// A decimal integer taking the whole text, with an optional sign.
kit::Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view s = text;
  // std::from_chars takes a leading minus but not a plus, so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first character that is not a digit, so "4x" ends before the x and is
  // refused. For a number too large the pointer still passes all digits, which leaves that case to
  // the check below.
  if (s.empty() || ptr != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return kit::Errorf("parsing \"{}\": invalid syntax", text);
  }
  if (ec == std::errc::result_out_of_range) return kit::Errorf("parsing \"{}\": value out of range", text);
  return v;
}

kit::Error InitMaxMem(common::Config& cfg, const util::EnvLookup& env, const logp::Logger& log) {
  const char* source = "max_mem";
  // 0 stands for "not configured". Any other value skips the environment altogether.
  if (cfg.MaxMem == 0) {
    if (std::optional<std::string> text = env("MAX_MEM")) {
      source = "MAX_MEM";
      kit::Result<cfgtype::ByteSize> size = cfgtype::ParseByteSize(*text);
      if (!size) return kit::Errorf("init max mem fail: {}", size.error());
      // An explicit 0 is an error, not a request for the default. The inner error is passed as an
      // error, not as text, so callers can reach it with Unwrap.
      if (*size == 0) return kit::Errorf("init max mem fail: {}", kit::Errorf("value of {} is 0", source));
      cfg.MaxMem = *size;
    } else {
      cfg.MaxMem = kDefaultMaxMem;
    }
  }
  // Applies to both sources and also catches negative budgets. The value is already in cfg at this
  // point and stays there when refused.
  if (cfg.MaxMem < kMinMaxMem) {
    return kit::Errorf("init max mem fail: {}",
                       kit::Errorf("value of {} is {}, less than 1MiB", source, int64_t(cfg.MaxMem)));
  }
  const int64_t max_mem = cfg.MaxMem;
  log.Infof("the configured memory is: {}", max_mem);

  const common::PrometheusPipelineCfg& prom = cfg.Metric.PromCfg.PrometheusPipelineCfg;
  metric::TesseraConfigMem.Store(max_mem / kMiB);
  // The per-topic share below is taken from this result, not from the whole budget: 80 percent of
  // 161061273 gives 128849018.
  const int64_t allowed = Percent(max_mem, prom.AllowedMetricMemRatio);
  metric::TesseraMetricAllowedMaxBytes.Store(allowed);
  metric::TesseraMetricAllowedPerTopic.Store(Percent(allowed, prom.PerTopicMemLimitRatio));
  metric::TesseraMetricProcessAllowedMaxBytes.Store(Percent(max_mem, prom.StopMetricScrapeMemRatio));

  const int64_t soft_limit = Scale(max_mem, cfg.LimitedMemRatio);
  applied_soft_memory_limit.store(soft_limit);
  log.Infof("the configured memory limit is: {}", soft_limit);
  return {};
}

kit::Error InitMaxProcs(common::Config& cfg, const util::EnvLookup& env, const ProcessorLimit& limit,
                        const logp::Logger& log) {
  const char* source = "max_procs";
  if (cfg.MaxProcs == 0) {
    if (std::optional<std::string> text = env("MAX_PROCS")) {
      source = "MAX_PROCS";
      kit::Result<int64_t> n = ParseDecimal(*text);
      if (!n) return kit::Errorf("init max procs fail: {}", n.error());
      if (*n == 0) return kit::Errorf("init max procs fail: {}", kit::Errorf("value of {} is 0", source));
      cfg.MaxProcs = *n;
    } else {
      cfg.MaxProcs = 1;
    }
  }
  // Zero cannot get here, so what passes is at least 1.
  if (cfg.MaxProcs < 0) {
    return kit::Errorf("init max procs fail: {}", kit::Errorf("value of {} is {}, less than 0", source, cfg.MaxProcs));
  }
  applied_max_procs.store(cfg.MaxProcs);
  log.Infof("the configured procs is: {}", cfg.MaxProcs);
  if (limit) {
    kit::Result<std::vector<int>> cpus = limit(cfg.MaxProcs);
    if (cpus) {
      log.Infof("the agent runs on processors: {}", fmt::join(*cpus, ","));
    } else {
      // Only a warning: start-up goes on, and the recorded count and the gauge still show the
      // configured number.
      log.Warnf("limit the agent to {} processors fail, it runs on every processor: {}", cfg.MaxProcs, cpus.error());
    }
  }
  // In percent of one processor, so 4 processors give 400. The monitor compares its CPU percentage
  // with this gauge.
  metric::TesseraConfigCpu.Store(cfg.MaxProcs * 100);
  return {};
}

// Caps the limits of the components whose memory grows with their counts.
void ValidateMemRelatedParams(common::Config& cfg) {
  const int64_t m = cfg.MaxMem;

  int64_t& scan_limit = cfg.Input.Log.ScanFilesLimit;
  // A limit of 0 means no limit and must stay 0.
  if (scan_limit > 0 && m > 0) {
    // Flat up to 1 GiB, then proportional: 2 GiB gives 1000000.
    const int64_t cap = m <= kGiB ? 500000 : Scale(500000, static_cast<double>(m) / kGiB);
    scan_limit = std::min(scan_limit, cap);
  }

  // Scales both ways, unlike the other two: 60000 rows become 11718 at 200 MiB and 240000 at 4
  // GiB. The result replaces its own input, so a second run over the same record would scale it
  // again.
  int64_t& rows = cfg.Checkpointer.LimitThreshold;
  const double scaled = static_cast<double>(m) / kGiB * static_cast<double>(rows);
  if (scaled > 0) rows = static_cast<int64_t>(std::trunc(scaled));

  int64_t& harvesters = cfg.Input.Log.HarvesterLimit;
  // Both comparisons are strict, so a budget equal to a threshold gets the milder treatment. A
  // smaller configured limit is kept.
  if (m < cfg.FirstLowMemThreshold) {
    harvesters = std::min<int64_t>(harvesters, m < cfg.SecondLowMemThreshold ? 100 : 500);
  }
}

}  // namespace

kit::Error InitCpuMemory(common::Config& cfg, osenv::Env& env) {
  return InitCpuMemoryWith(cfg, util::LookupIn(env), [](int64_t n) {
    // No more threads allocate at once than run at once.
    platform::LimitAllocatorArenas(n);
    return platform::LimitProcessors(n);
  });
}

kit::Error InitCpuMemoryWith(common::Config& cfg, const util::EnvLookup& env, const ProcessorLimit& limit) {
  logp::Logger log = logp::NewLogger("resource");
  if (kit::Error err = InitMaxMem(cfg, env, log)) return err;
  if (kit::Error err = InitMaxProcs(cfg, env, limit, log)) return err;
  ValidateMemRelatedParams(cfg);
  return {};
}

// Two separate loads: during a concurrent start-up the pair could mix old and new values.
AppliedLimits Applied() { return {applied_max_procs.load(), applied_soft_memory_limit.load()}; }

}  // namespace resource
