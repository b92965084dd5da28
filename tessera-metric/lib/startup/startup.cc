/*
 * Brings up the library's process-wide state once, in a fixed order. Init chooses the clock and
 * the file access, hands them to the packages that need them, and then registers flags and
 * counters with the shared command line and counter set. The order carries dependencies: the
 * processor count must be known before the flags are registered, and the flags must exist before
 * the counters, because one gauge reads a flag. The digest computed as the last step is kept for
 * the rest of the process and handed out by reference.
 */
#include "lib/startup/startup.h"

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "kit/forever.h"
#include "lib/buildinfo/buildinfo.h"
#include "lib/bytesutil/bytesutil.h"
#include "lib/cloudapi/cloudapi.h"
#include "lib/counters/counters.h"
#include "lib/envtemplate/envtemplate.h"
#include "lib/fasttime/fasttime.h"
#include "lib/flagutil/flagutil.h"
#include "lib/kubernetes/kubernetes.h"
#include "lib/logger/logger.h"
#include "lib/metrichttpserver/metrichttpserver.h"
#include "lib/promrelabel/labels.h"
#include "lib/promscrape/targetstatus.h"

namespace startup {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Written once, inside the guarded part of Init, and only read afterwards. EmptyPayloadDigest
// returns a reference to it, so a later write would change the text under callers that hold one.
kit::Forever<std::string> empty_payload_digest;

// Sets names, defaults and help texts only; no flag is read here. It needs cgroup::Init to have
// run, because one default is computed from the processor count.
void RegisterFlags(kit::FlagSet& fs) {
  fs.Float("memory.allowedPercent", 60,
           "Allowed percent of system memory the library's caches may occupy. Too low a value may increase the "
           "cache miss rate, too high a value may evict the page cache");
  flagutil::NewBytes(fs, "memory.allowedBytes", 0,
                     "Allowed size of system memory the library's caches may occupy. This option overrides "
                     "-memory.allowedPercent if set to a non-zero value");
  fs.Bool("filestream.disableFadvise", false,
          "Whether to disable the page-cache advice call when reading large data files. The advice call is made by "
          "default in order to reduce the pollution of the page cache");
  fs.Bool("fs.disableMmap", false, "Whether to use positioned reads instead of memory mapping for data files");
  fs.Bool("metrics.exposeMetadata", false, "Whether to expose TYPE and HELP metadata at the metrics page");
  fs.Bool("enableTCP6", false, "Whether to enable IPv6 for listening and dialing. By default, only IPv4 is used");
  fs.Int("promscrape.discovery.concurrency", 100, "The maximum number of concurrent requests to service discovery");
  fs.DurationFlag("promscrape.discovery.concurrentWaitTime", minutes(1),
                  "The maximum duration for waiting to perform a service discovery request when "
                  "-promscrape.discovery.concurrency is reached");
  // One discovery check-interval flag. The field what is placed straight after "changes in" in the
  // help text, so it carries its own article where one is needed, as in "a Consul agent"; section
  // is the key in the scrape configuration.
  struct Interval {
    const char* name;
    const char* what;
    const char* section;
    kit::Duration def;
  };
  // A new kind of discovery needs only a row here, as the loop below builds both the flag and its
  // help text from it.
  static constexpr Interval kIntervals[] = {
      {"promscrape.azureSDCheckInterval", "Azure", "azure_sd_configs", minutes(1)},
      {"promscrape.consulSDCheckInterval", "Consul", "consul_sd_configs", seconds(30)},
      {"promscrape.consulagentSDCheckInterval", "a Consul agent", "consulagent_sd_configs", seconds(30)},
      {"promscrape.digitaloceanSDCheckInterval", "DigitalOcean", "digitalocean_sd_configs", minutes(1)},
      {"promscrape.dnsSDCheckInterval", "DNS", "dns_sd_configs", seconds(30)},
      {"promscrape.dockerSDCheckInterval", "Docker", "docker_sd_configs", seconds(30)},
      {"promscrape.dockerswarmSDCheckInterval", "Docker Swarm", "dockerswarm_sd_configs", seconds(30)},
      {"promscrape.ec2SDCheckInterval", "EC2", "ec2_sd_configs", minutes(1)},
      {"promscrape.eurekaSDCheckInterval", "Eureka", "eureka_sd_configs", seconds(30)},
      {"promscrape.gceSDCheckInterval", "GCE", "gce_sd_configs", minutes(1)},
      {"promscrape.hetznerSDCheckInterval", "the Hetzner interface", "hetzner_sd_configs", minutes(1)},
      {"promscrape.httpSDCheckInterval", "an HTTP discovery endpoint", "http_sd_configs", minutes(1)},
      {"promscrape.kubernetesSDCheckInterval", "the Kubernetes API server", "kubernetes_sd_configs", seconds(30)},
      {"promscrape.kumaSDCheckInterval", "Kuma", "kuma_sd_configs", seconds(30)},
      {"promscrape.nomadSDCheckInterval", "Nomad", "nomad_sd_configs", seconds(30)},
      {"promscrape.openstackSDCheckInterval", "OpenStack", "openstack_sd_configs", seconds(30)},
      {"promscrape.vultrSDCheckInterval", "Vultr", "vultr_sd_configs", seconds(30)},
      {"promscrape.yandexcloudSDCheckInterval", "Yandex Cloud", "yandexcloud_sd_configs", seconds(30)},
  };
  // The DNS row, for example, gives promscrape.dnsSDCheckInterval with a default of 30 seconds and
  // a help text that names "DNS" first and "dns_sd_configs" second, the order in which the format
  // arguments are passed.
  for (const Interval& i : kIntervals) {
    fs.DurationFlag(i.name, i.def,
                    fmt::format("Interval for checking for changes in {}. This works only if {} is configured in "
                                "the '-promscrape.config' file",
                                i.what, i.section));
  }
  // Zero marks the wait time as not set, here and for Nomad below; it does not ask for a wait of
  // no length.
  fs.DurationFlag("promscrape.consul.waitTime", seconds(0),
                  "Wait time used by Consul service discovery. Default value is used if not set");
  fs.DurationFlag("promscrape.nomad.waitTime", seconds(0),
                  "Wait time used by Nomad service discovery. Default value is used if not set");
  fs.DurationFlag("promscrape.kubernetes.apiServerTimeout", minutes(30),
                  "How frequently to reload the full state from the Kubernetes API server");
  fs.Bool("promscrape.kubernetes.attachNodeMetadataAll", false,
          "Whether to set attach_metadata.node=true for all the kubernetes_sd_configs. It may be overridden by "
          "setting attach_metadata.node=false in a particular kubernetes_sd_configs section");
  // Twice the processor count, so 4 processors give a default of 8. The value is worked out once,
  // at registration, and the cast keeps the product in 64 bits.
  fs.Int("maxConcurrentInserts", 2 * static_cast<int64_t>(cgroup::AvailableCPUs()),
         "The maximum number of concurrent insert requests. The default value should work for most cases, since "
         "it minimizes the memory usage");
  fs.DurationFlag("insert.maxQueueDuration", minutes(1),
                  "The maximum duration to wait in the queue when -maxConcurrentInserts concurrent insert requests "
                  "are executed");
}

// Asks for each counter by its full name at start, so that the set holds the names before any work
// has been counted. It must run after RegisterFlags, because the insert capacity gauge looks up a
// flag.
void RegisterCounters(counters::Set& cs) {
  for (const char* name :
       {"lumo_filestream_read_duration_seconds_total", "lumo_filestream_write_duration_seconds_total"}) {
    // Durations in seconds need fractions, hence float counters for these two.
    cs.GetOrCreateFloatCounter(name);
  }
  // A label is part of the name used here, so the rows read for type "promscrape" and for type
  // "prometheus" are two separate counters.
  for (const char* name : {
           "lumo_filestream_buffered_read_calls_total",
           "lumo_filestream_real_read_calls_total",
           "lumo_filestream_buffered_read_bytes_total",
           "lumo_filestream_real_read_bytes_total",
           "lumo_filestream_readers",
           "lumo_filestream_buffered_write_calls_total",
           "lumo_filestream_real_write_calls_total",
           "lumo_filestream_buffered_written_bytes_total",
           "lumo_filestream_real_written_bytes_total",
           "lumo_filestream_writers",
           "lumo_nfs_dir_remove_failed_attempts_total",
           "lumo_fs_read_calls_total",
           "lumo_fs_read_bytes_total",
           "lumo_fs_readers",
           "lumo_promscrape_discovery_requests_total",
           "lumo_promscrape_discovery_retries_total",
           "lumo_promscrape_discoveryutils_configmap_entries_count",
           "lumo_concurrent_insert_limit_reached_total",
           "lumo_concurrent_insert_limit_timeout_total",
           "lumo_protoparser_rows_read_total{type=\"promscrape\"}",
           "lumo_rows_invalid_total{type=\"prometheus\"}",
           "lumo_protoparser_read_calls_total{type=\"prometheus\"}",
           "lumo_protoparser_read_errors_total{type=\"prometheus\"}",
           "lumo_protoparser_rows_read_total{type=\"prometheus\"}",
           "lumo_zstd_block_compress_calls_total",
           "lumo_zstd_block_decompress_calls_total",
           "lumo_zstd_block_original_bytes_total",
           "lumo_zstd_block_compressed_bytes_total",
       }) {
    cs.GetOrCreateCounter(name);
  }
  // Makes nine counters, three for each kind of discovery: for consul, the names end in
  // consul_service_watchers_created_total, consul_service_watchers_stopped_total and plain
  // consul_service_watchers.
  for (const char* sd : {"consul", "consulagent", "nomad"}) {
    for (const char* what : {"created_total", "stopped_total"}) {
      cs.GetOrCreateCounter(fmt::format("lumo_promscrape_discovery_{}_service_watchers_{}", sd, what));
    }
    cs.GetOrCreateCounter(fmt::format("lumo_promscrape_discovery_{}_service_watchers", sd));
  }
  // Nothing computes the memory limit or queues directory removals here.
  cs.NewGauge("process_memory_limit_bytes", [] { return 0.0; });
  cs.NewGauge("lumo_nfs_pending_dirs_to_remove", [] { return 0.0; });
  // The insert queue is never made in this agent: its capacity is the limit
  // and nothing occupies it.
  const kit::Flag* limit = flagutil::CommandLine().Lookup("maxConcurrentInserts");
  // The flag is read each time the gauge is evaluated, so a value set on the command line after
  // Init shows up instead of the default. The callback keeps the pointer and does not test it,
  // which relies on the flag having been registered under exactly this name. The flag's text is
  // parsed back into a number because a gauge returns a double.
  cs.NewGauge("lumo_concurrent_insert_capacity", [limit] { return std::stod(limit->value->String()); });
  cs.NewGauge("lumo_concurrent_insert_current", [] { return 0.0; });
}

}  // namespace

// The first call does all the work. Later calls return without looking at opts, so a different
// clock or environment passed then has no effect, and a call made while the first is still running
// waits for it to finish.
void Init(const Options& opts) {
  static std::once_flag once;
  std::call_once(once, [&opts] {
    // This one clock goes to fasttime, logger, bytesutil and kubernetes, so a clock supplied by
    // the caller takes effect in all four.
    kit::Clock& clock = opts.clock != nullptr ? *opts.clock : kit::SystemClock();
    // Dereferenced without a test, so opts.env must be set, unlike the clock, which has a
    // fallback.
    osenv::Env& env = *opts.env;
    fasttime::Init(clock);
    logger::Init(clock);
    buildinfo::Init();
    fscore::SetDefaultEnv(env);
    // When no fetcher is given the call is skipped and fscore keeps the default it already has.
    if (opts.fetch) fscore::SetDefaultFetcher(opts.fetch);
    envtemplate::Init();
    bytesutil::Init(clock);
    // Must come before RegisterFlags, which asks for the available processors to work out the
    // default of maxConcurrentInserts.
    cgroup::Init(env, opts.cgroup_paths);
    // Flags go before counters: RegisterCounters looks up maxConcurrentInserts on this same
    // command line and keeps the pointer.
    RegisterFlags(flagutil::CommandLine());
    RegisterCounters(counters::Default());
    logger::WithThrottler("proxyProtocolReadError", seconds(5));
    kubernetes::Init(clock);
    promrelabel::Init();
    metrichttpserver::Init();
    promscrape::Init();
    empty_payload_digest.value = cloudapi::HashHex("");
  });
}

// Call this only after Init has returned, since the digest is filled in by its last step. The
// reference stays valid for callers to keep, so no copy is needed.
const std::string& EmptyPayloadDigest() { return empty_payload_digest.value; }

}  // namespace startup
