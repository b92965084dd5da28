/*
 * Pins the built-in defaults of the configuration record and the way YAML text is unpacked over
 * them. The default tests walk the record by its runtime type description, turn it into a map from
 * dotted key to printed value, and compare that map with a hand-written table in both directions.
 * The file tests write YAML into a per-test temporary directory, load it as a tree and unpack it
 * into a record that was first set to the defaults, so a key the text leaves out shows its
 * default. The flattened form is used again there as a whole-record equality check, next to
 * assertions on typed fields.
 */
#include "common/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brisa/describe.h"

namespace common {
namespace {

namespace rt = brisa::rt;

// ---- Flattening a record through its type description ----
//
// The default table below is keyed by the configuration keys, not by the C++
// members, so a wrong tag is caught as surely as a wrong value. The record is
// walked through the same descriptions the configuration tree unpacks by.

std::string KeyOf(const rt::FieldRecord& f) {
  // An explicit config tag wins; a field without one is keyed by its lower-cased name, with no
  // underscores added. ShouldFilterRule in the advance section therefore becomes shouldfilterrule,
  // which is how the table spells it.
  std::string key = rt::TagGet(f.Tag, "config");
  if (key.empty()) {
    // The cast to unsigned char is required because std::tolower has undefined behaviour for a
    // negative char value.
    for (char c : f.Name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// Prints one non-composite value. The pointer must address an object of exactly the type that t
// describes, since each case casts it without a further check. Text returned here is compared
// character by character with the table, so a change of format means changing the table rows too.
std::string ScalarText(const rt::TypeRecord* t, const void* p) {
  switch (t->Kind()) {
    case rt::Kind::kBool:
      return *static_cast<const bool*>(p) ? "true" : "false";
    case rt::Kind::kInt64:
      // Durations share the 64-bit integer kind, so the type name is what tells them apart.
      // Without this test a one-minute default would print as a raw tick count instead of 1m0s.
      // Other 64-bit integers fall through to the plain decimal form.
      if (t->String() == "time.Duration") {
        return kit::FormatDuration(*static_cast<const kit::Duration*>(p));
      }
      return std::to_string(*static_cast<const int64_t*>(p));
    // std::to_string promotes the byte to int, so a stored 8 prints as the digit 8 and not as a
    // control character.
    case rt::Kind::kUint8:
      return std::to_string(*static_cast<const uint8_t*>(p));
    // The {} format gives the shortest text that reads back to the same double, so 0.05 prints as
    // 0.05, where std::to_string would give 0.050000.
    case rt::Kind::kFloat64:
      return fmt::format("{}", *static_cast<const double*>(p));
    // The quotes keep an empty string visible as a pair of quotes and keep a string such as "5"
    // distinct from the number 5.
    case rt::Kind::kString:
      return "\"" + *static_cast<const std::string*>(p) + "\"";
    // A kind with no case above yields a marker that names the type, so it surfaces as a mismatch
    // with the table rather than being dropped.
    default:
      return "<unhandled " + std::string(t->String()) + ">";
  }
}

// Recursive walk that adds one entry to out per leaf. The path is the dotted key built so far, and
// p must point at a live value of type t. Records and present pointers recurse; lists, maps and
// scalars end the walk with a single entry under the current path.
void Flatten(const rt::TypeRecord* t, const void* p, const std::string& path, std::map<std::string, std::string>* out) {
  switch (t->Kind()) {
    case rt::Kind::kRecord:
      // A record that hides its fields or has none is written as its type name in braces, as acker
      // is with {common.Acker}. Without this branch a record with no fields would leave no entry,
      // and its key could not be checked.
      if (t->IsOpaque() || t->NumField() == 0) {
        (*out)[path] = "{" + std::string(t->String()) + "}";
        return;
      }
      for (size_t i = 0; i < t->NumField(); ++i) {
        const rt::FieldRecord& f = t->Field(i);
        // The root call passes an empty path, so top-level keys must not start with a dot. For the
        // port, the first level gives http and the next gives http.port.
        std::string sub = path.empty() ? KeyOf(f) : path + "." + KeyOf(f);
        // Offset counts bytes from the start of the enclosing record, hence the arithmetic on
        // const char*. The result is the address of the member, typed by f.Type.
        Flatten(f.Type, static_cast<const char*>(p) + f.Offset, sub, out);
      }
      return;
    case rt::Kind::kPointer: {
      // A null result stands for a value that is not set. Optional settings such as
      // input.log.close_inactive and the logging sub-tree both reach this branch, which is where
      // their <absent> rows come from.
      const void* e = t->pointer_ops()->deref(p);
      if (e == nullptr) {
        (*out)[path] = "<absent>";
      } else {
        // The path is passed on unchanged, because the pointer adds no level to the key. A
        // close_inactive holding 5 appears as 5 under input.log.close_inactive, and an optional
        // record spreads into one entry per field below its own key.
        Flatten(t->Elem(), e, path, out);
      }
      return;
    }
    case rt::Kind::kList: {
      // Lists are read as contiguous storage: element i lies i times the element size after the
      // data pointer. Elements go through ScalarText and not through Flatten, so a non-empty list
      // of composite elements prints the unhandled marker for each one. An empty list gives [].
      const rt::ListOps* ops = t->list_ops();
      size_t n = ops->size(p);
      const char* data = static_cast<const char*>(ops->data(p));
      std::string text = "[";
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += " ";
        text += ScalarText(t->Elem(), data + i * t->Elem()->Size);
      }
      (*out)[path] = text + "]";
      return;
    }
    // Only emptiness is recorded for a map. Two non-empty maps with different contents flatten to
    // the same text, so comparing flattened records does not compare map entries; tests that care
    // about the entries must read the typed field.
    case rt::Kind::kMap:
      (*out)[path] = t->map_ops()->size(p) == 0 ? "{}" : "{...}";
      return;
    default:
      (*out)[path] = ScalarText(t, p);
  }
}

// Starts the walk at the record's own address with an empty path. The result holds copies of the
// printed values, so it can be kept as a snapshot while the record goes on changing.
std::map<std::string, std::string> FlattenConfig(const Config& c) {
  std::map<std::string, std::string> out;
  Flatten(rt::TypeOf<Config>(), &c, "", &out);
  return out;
}

// Every leaf of the record under its dotted key, with its built-in default.
// Durations print in their canonical text, byte sizes as byte counts.
const std::map<std::string, std::string>& DefaultTable() {
  // Built once, on the first call, and handed out by reference afterwards. A std::map built from a
  // list keeps the first of two rows with the same key and ignores the second, so a repeated key
  // does not raise an error here.
  static const std::map<std::string, std::string> table = {
      // Top level and small sections.
      {"nuvex.qkc", "false"},
      {"nuvex.qxi", "false"},
      {"nuvex.qtz", "false"},
      {"nuvex.qlu", "false"},
      {"nuvex.qrl", "false"},
      {"nuvex.qcm", "false"},
      {"daemonset_mode", "false"},
      {"docker_mode", "false"},
      {"sidecar_mode", "false"},
      {"enable_change_version", "true"},
      {"log_max_bytes", "524288"},
      {"qcm_meta.enable", "false"},
      {"qcm_meta.interval", "1m0s"},
      {"qcm_meta.qcm_meta_key", R"(["instance_id" "region_id" "availability_zone"])"},
      {"max_procs", "0"},
      {"max_mem", "0"},
      {"first_low_mem_threshold", "1073741824"},
      {"second_low_mem_threshold", "314572800"},
      {"limited_mem_ratio", "0.8"},
      {"used_mem_ratio", "0.05"},
      {"quota_mem_size", "524288"},
      {"borrow_quota_timeout", "1m0s"},
      {"return_quota_queue_size", "100"},
      {"return_quota_check_interval", "1s"},
      {"shutdown_timeout", "1m5s"},
      {"get_rule.period", "30s"},
      {"get_rule.enable_retry", "false"},
      {"get_rule.retry_num", "10"},
      {"get_rule.retry_interval", "1s"},
      {"heartbeat.period", "30s"},
      {"heartbeat.max_req_size", "131072"},
      {"service_logging.period", "1m0s"},
      {"pipeline.start_input_timeout", "5m0s"},
      {"pipeline.stop_input_timeout", "2m0s"},
      {"pipeline.force_stop_input_timeout", "2m0s"},
      {"pipeline.start_shared_components_timeout", "2m0s"},
      {"pipeline.stop_shared_components_timeout", "2m0s"},
      // input
      {"input.log.global_preserve_others", "false"},
      {"input.log.global_expand_others", "false"},
      {"input.log.json_initial_field_capacity", "20"},
      {"input.log.reader.multiline.eof_max_time", "5s"},
      {"input.log.reader.multiline.eof_retry_time", "500ms"},
      {"input.log.reader.multiline.unmatched_content_treatment", "\"single_line\""},
      {"input.log.reader.multiline.type", "\"\""},
      {"input.log.reader.multiline.pattern", "\"\""},
      {"input.log.reader.multiline.negate", "false"},
      {"input.log.reader.multiline.match", "\"\""},
      {"input.log.reader.multiline.flush_pattern", "\"\""},
      {"input.log.reader.multiline.lines", "0"},
      {"input.log.reader.line.reader_buffer_size", "4096"},
      {"input.log.reader.line.line_terminator", "1"},
      {"input.log.reader.line.no_line_terminator_eof_max_time", "5s"},
      {"input.log.reader.line.no_line_terminator_eof_retry_time", "500ms"},
      {"input.log.reader.container_stdout.enable", "false"},
      {"input.log.reader.container_stdout.stream", "\"all\""},
      {"input.log.reader.container_stdout.eof_max_time", "5s"},
      {"input.log.reader.container_stdout.eof_retry_time", "500ms"},
      {"input.log.journal_log.journal_paths", "[]"},
      {"input.log.journal_log.seek_position", "\"tail\""},
      {"input.log.journal_log.units", "[]"},
      {"input.log.journal_log.kernel", "true"},
      {"input.log.journal_log.identifiers", "[]"},
      {"input.log.journal_log.match_patterns", "[]"},
      {"input.log.journal_log.parse_syslog_facility", "false"},
      {"input.log.journal_log.parse_priority", "false"},
      {"input.log.journal_log.use_journal_event_time", "false"},
      {"input.log.journal_log.get_entry_retry_interval", "3s"},
      {"input.log.journal_log.get_entry_retry_num", "30"},
      {"input.log.enable_symlinks", "true"},
      {"input.log.check_sum_bytes", "1024"},
      {"input.log.check_sum_valid_len", "100"},
      {"input.log.disable_checksum", "false"},
      {"input.log.enable_log_file_version", "false"},
      {"input.log.log_file_version_key", "\"logfileversion\""},
      {"input.log.enable_log_offset", "false"},
      {"input.log.log_start_offset_key", "\"__file_offset_start__\""},
      {"input.log.log_end_offset_key", "\"__file_offset_end__\""},
      {"input.log.close_frequency", "5s"},
      {"input.log.default_close_inactive", "30s"},
      {"input.log.default_close_read_timeout", "0s"},
      {"input.log.close_inactive", "<absent>"},
      {"input.log.close_removed", "<absent>"},
      {"input.log.close_renamed", "<absent>"},
      {"input.log.close_eof", "<absent>"},
      {"input.log.close_timeout", "<absent>"},
      {"input.log.eof_backoff_init", "500ms"},
      {"input.log.eof_backoff_increase", "500ms"},
      {"input.log.eof_backoff_max", "3s"},
      {"input.log.flush_num", "4000"},
      {"input.log.flush_size", "524288"},
      {"input.log.flush_timeout", "1s"},
      {"input.log.flush_on_eof", "false"},
      {"input.log.harvester_limit", "10000"},
      {"input.log.enable_scan", "true"},
      {"input.log.enable_inotify", "false"},
      {"input.log.watch_event_aggregation_period", "100ms"},
      {"input.log.max_rotate_queue_size", "20"},
      {"input.log.stop_other_rotate_size", "15"},
      {"input.log.scan_frequency", "1s"},
      {"input.log.scan_timeout", "8s"},
      {"input.log.scan_files_limit", "1200000"},
      {"input.log.inotify_limit", "1000"},
      {"input.log.load_states_timeout", "30s"},
      {"input.log.recursive_glob_depth", "8"},
      {"input.log.tail_files", "false"},
      {"input.log.tail_size", "0"},
      {"input.log.ignore_older", "720h0m0s"},
      {"input.log.ignore_file_modify_timeout", "3m0s"},
      {"input.log.harvester_wait_check_frequency", "200ms"},
      {"input.log.harvester_wait_timeout", "3s"},
      {"input.log.enable_stop_other_in_wait", "false"},
      {"input.log.metric_check_frequency", "1m0s"},
      {"input.log.harvester_check_frequency", "1m0s"},
      {"input.log.state_check_frequency", "1m0s"},
      {"input.log.state_duplicate_check", "true"},
      {"input.log.state_time_threshold", "10m0s"},
      {"input.log.last_read_timestamp_threshold", "5m0s"},
      {"input.log.state_handle_policy", "\"alarm_log\""},
      {"input.log.nil_log_timeout", "2m0s"},
      {"input.log.delay_skip_bytes", "0"},
      {"input.syslog.flush_timeout", "3s"},
      {"input.syslog.flush_check_interval", "10s"},
      {"input.syslog.flush_num", "4000"},
      {"input.syslog.flush_size", "524288"},
      {"input.blocklist", "[]"},
      {"input.allowlist", "[]"},
      // output
      {"output.worker_num", "5"},
      {"output.batch_num", "16384"},
      {"output.batch_size", "8388608"},
      {"output.close_timeout", "30s"},
      {"output.quill.compress_type", "\"lz4\""},
      {"output.quill.init_delay", "1"},
      {"output.quill.max_delay", "10"},
      {"output.quill.increase_delay", "1"},
      {"output.quill.time_unit", "1s"},
      {"output.quill.enable_topic_endpoint", "false"},
      {"acker", "{common.Acker}"},
      {"eventloop.flush_num", "1024"},
      {"eventloop.flush_size", "524288"},
      {"eventloop.flush_timeout", "2s"},
      {"eventloop.buffer_size", "32"},
      {"eventloop.continue_produce_ratio", "0.5"},
      {"checkpointer.state_multi_collects_type", "\"\""},
      {"checkpointer.state_identifier", "\"native\""},
      {"checkpointer.path", "\"\""},
      {"checkpointer.commit_frequency", "1m0s"},
      {"checkpointer.disable_migrate", "false"},
      {"checkpointer.clean_frequency", "1h0m0s"},
      {"checkpointer.clean_inactive", "720h0m0s"},
      {"checkpointer.clean_deleted_inactive", "720h0m0s"},
      {"checkpointer.clean_limited_inactive", "168h0m0s"},
      {"checkpointer.clean_when_limited", "false"},
      {"checkpointer.limit_threshold", "60000"},
      {"checkpointer.duplicate_check", "true"},
      {"autodiscover.providers", "[]"},
      {"autodiscover.aggregation_period", "1s"},
      {"autodiscover.listener_buffer", "10"},
      {"autodiscover.rename.__image_name__", "\"\""},
      {"autodiscover.rename.__container_name__", "\"\""},
      {"autodiscover.rename.__container_ip__", "\"\""},
      {"autodiscover.rename.__pod_name__", "\"\""},
      {"autodiscover.rename.__pod_uid__", "\"\""},
      {"autodiscover.rename.__namespace__", "\"\""},
      {"autodiscover.rename.__container_source__", "\"\""},
      {"autodiscover.drop", "<absent>"},
      {"autodiscover.tag", "<absent>"},
      {"monitor.monitor_period", "30s"},
      {"monitor.resource_exceed_times_threshold", "6"},
      {"monitor.resource_exceed_restart", "false"},
      {"monitor.read_delay_size_threshold", "10485760"},
      {"monitor.read_delay_time_threshold", "1m0s"},
      {"monitor.outdated_time_threshold", "1h0m0s"},
      {"processors", "[]"},
      {"logging", "<absent>"},
      {"http.enable", "true"},
      {"http.host", "\"localhost\""},
      {"http.port", "62987"},
      {"advance.disable_source", "false"},
      {"advance.disable_path", "false"},
      {"advance.topic_id_allowlist", "[]"},
      {"advance.rule_id_allowlist", "[]"},
      {"advance.topic_id_blocklist", "[]"},
      {"advance.rule_id_blocklist", "[]"},
      {"advance.shouldfilterrule", "false"},
      {"advance.allowedtopicid", "{}"},
      {"advance.blockedtopicid", "{}"},
      {"advance.allowedruleid", "{}"},
      {"advance.blockedruleid", "{}"},
      {"debug.change_version.tessera_sh_path", "\"\""},
      {"debug.change_version.download_address", "\"\""},
      {"max_pb_log_size", "8912896"},
      {"max_pb_log_group_size", "9437184"},
      {"max_log_num_for_log_group", "10000"},
      {"reserve_log_policy", "\"reserveAll\""},
      {"max_pb_log_group_list_size", "10485760"},
      {"daemon.shutdown_timeout", "1m10s"},
      {"daemon.restart_threshold", "5m0s"},
      {"daemon.restart_limit", "3"},
      {"daemon.clean_agent_ops_interval", "168h0m0s"},
      {"daemon.health_check_interval", "1m0s"},
      {"daemon.change_version.package_url_templates",
       R"(["https://quill-tessera-{quill_region}.obrix.{obrix_region}.nuvexcloud.com/windows/amd64/Tessera{version}.zip" )"
       R"("https://quill-tessera-{quill_region}.obrix.{obrix_region}.nuvexcloud-internal.com/windows/amd64/)"
       R"(Tessera{version}.zip" )"
       R"("https://quill-tessera-{quill_region}.obrix.{obrix_region}-inner.nuvexcloud-internal.com/windows/amd64/)"
       R"(Tessera{version}.zip"])"},
      {"daemon.change_version.test_regions", "[]"},
      {"daemon.change_version.second_test_regions", "[]"},
      {"daemon.change_version.test_environment", "\"\""},
      {"daemon.change_version.second_test_environment", "\"\""},
      {"daemon.change_version.check_interval", "1m0s"},
      // metric
      {"metric.prom_cfg.input.prom_extra", "{}"},
      {"metric.prom_cfg.input.prom_ins_id", "0"},
      {"metric.prom_cfg.input.prom_ins_num", "1"},
      {"metric.prom_cfg.input.replica_factor", "1"},
      {"metric.prom_cfg.input.recover_config.check_interval", "10s"},
      {"metric.prom_cfg.input.recover_config.metric_mem_recover_ratio", "95"},
      {"metric.prom_cfg.input.recover_config.process_mem_recover_ratio", "95"},
      {"metric.prom_cfg.output.exit_timeout", "3s"},
      {"metric.prom_cfg.output.pend_interval", "3s"},
      {"metric.prom_cfg.output.max_tss_size", "10485760"},
      {"metric.prom_cfg.output.max_sample_num", "900000"},
      {"metric.prom_cfg.output.output_num", "5"},
      {"metric.prom_cfg.output.content_encode", "\"snappy\""},
      {"metric.prom_cfg.output.remote_write_version", "\"0.1.0\""},
      {"metric.prom_cfg.output.buffer_num", "10000"},
      {"metric.prom_cfg.output.send_time_out", "30s"},
      {"metric.prom_cfg.prometheus_pipeline_cfg.allowed_metric_mem_ratio", "15"},
      {"metric.prom_cfg.prometheus_pipeline_cfg.per_topic_mem_limit_ratio", "80"},
      {"metric.prom_cfg.prometheus_pipeline_cfg.stop_metric_scrape_mem_ratio", "85"},
      {"metric.prom_cfg.prometheus_pipeline_cfg.max_sleep_duration", "1m0s"},
      // rate_limiter
      {"rate_limiter.disk_bandwidth_rate_limiter.enable", "true"},
      {"rate_limiter.disk_bandwidth_rate_limiter.limit", "0"},
      {"rate_limiter.disk_bandwidth_rate_limiter.burst", "0"},
      {"rate_limiter.disk_bandwidth_rate_limiter.policy", "\"rate_limiter_block\""},
      {"rate_limiter.disk_iops_rate_limiter.enable", "false"},
      {"rate_limiter.disk_iops_rate_limiter.limit", "0"},
      {"rate_limiter.disk_iops_rate_limiter.burst", "0"},
      {"rate_limiter.disk_iops_rate_limiter.policy", "\"\""},
      {"rate_limiter.network_bandwidth_rate_limiter.enable", "true"},
      {"rate_limiter.network_bandwidth_rate_limiter.limit", "0"},
      {"rate_limiter.network_bandwidth_rate_limiter.burst", "0"},
      {"rate_limiter.network_bandwidth_rate_limiter.policy", "\"rate_limiter_block\""},
      {"rate_limiter.rate_limiter_max_log_time", "30s"},
      {"rate_limiter.wait_timeout", "3s"},
  };
  return table;
}

// The metadata maps are checked on their own: their description is the
// metadata type's business, not this record's.
std::map<std::string, std::string> WithoutMetadata(std::map<std::string, std::string> flat) {
  // The iterator is advanced in just one of the two branches. erase invalidates the iterator it is
  // given and returns the next one, so a shared increment in the loop header would step over an
  // entry after each removal.
  for (auto it = flat.begin(); it != flat.end();) {
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. It covers the metadata key itself, for an absent value, as well as longer keys below
    // it.
    if (it->first.rfind("autodiscover.metadata", 0) == 0) {
      it = flat.erase(it);
    } else {
      ++it;
    }
  }
  return flat;
}

// Compares in both directions because each one catches a different slip. Going from the table to
// the record finds changed defaults and renamed keys; going from the record to the table finds
// fields that were added without a row. A new configuration field therefore needs a table row
// before this test passes.
TEST(ConfigDefaults, EveryFieldMatchesTheTable) {
  std::map<std::string, std::string> got = WithoutMetadata(FlattenConfig(NewDefaultConfig()));
  const auto& want = DefaultTable();
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    // The failure is recorded without ending the test, so one run reports all the mismatches. The
    // continue is needed because the end iterator must not be dereferenced below.
    if (it == got.end()) {
      ADD_FAILURE() << "no field unpacks from key " << key;
      continue;
    }
    EXPECT_EQ(it->second, value) << "default of " << key;
  }
  // Values were compared in the first loop, so this pass looks for keys alone and prints the
  // default to make the lacking row easy to write.
  for (const auto& [key, value] : got) {
    EXPECT_TRUE(want.count(key)) << "field with key " << key << " (default " << value << ") is missing from the table";
  }
}

// Reads the members directly, so an error in the flattening helpers cannot hide a wrong default
// here. It also reaches the metadata fields, which the table comparison filters out.
TEST(ConfigDefaults, TypedValuesAndAbsentParts) {
  Config c = NewDefaultConfig();
  // A few spot checks on the typed fields themselves, independent of the
  // description walk above.
  EXPECT_EQ(static_cast<int64_t>(c.LogMaxBytes), 512 * 1024);
  EXPECT_EQ(c.Input.Log.IgnoreOlder, std::chrono::hours(720));
  EXPECT_EQ(c.Input.Log.RecursiveGlobDepth, 8);
  // The table holds this enumerator as the number 1. Here it is tied to its name, and to the
  // newline byte that LineTerminatorBytes gives for it.
  EXPECT_EQ(c.Input.Log.Reader.Line.LineTerminator, LineTerminator::kAuto);
  EXPECT_EQ(LineTerminatorBytes(c.Input.Log.Reader.Line.LineTerminator), "\n");
  EXPECT_FALSE(c.Input.Log.CloseInactive.has_value());
  EXPECT_FALSE(c.Input.Log.CloseEOF.has_value());
  EXPECT_FALSE(c.Autodiscover.Drop.has_value());
  EXPECT_FALSE(c.Autodiscover.Tag.has_value());
  EXPECT_FALSE(c.Autodiscover.Metadata.Labels.has_value());
  EXPECT_FALSE(c.Autodiscover.Metadata.Annotations.has_value());
  EXPECT_FALSE(c.Autodiscover.Metadata.Envs.has_value());
  EXPECT_TRUE(c.YamlProcessors.empty());
  EXPECT_EQ(c.Logging, nullptr);
  EXPECT_DOUBLE_EQ(c.UsedMemRatio, 0.05);
  EXPECT_EQ(c.RateLimiter.NetworkBandwidthRateLimiter.Policy, "rate_limiter_block");
  // Seven days of 24 hours are 168 hours, the same value the table shows as 168h0m0s.
  EXPECT_EQ(c.Daemon.CleanAgentOpsInterval, std::chrono::hours(24 * 7));
}

// Checks that a record made from the defaults shares no state with them. The edits touch a plain
// number, an optional and a list, since a list or optional that shared storage would be the
// likelier way for a change to leak back.
TEST(ConfigDefaults, BuiltInDefaultsStayWhileARecordChangesAndResets) {
  Config record = NewDefaultConfig();
  EXPECT_EQ(FlattenConfig(record), FlattenConfig(BuiltInDefaults()));
  record.Http.Port = 1;
  record.Input.Log.CloseInactive = 5;
  record.QcmMeta.QcmMetaKey.clear();
  // Both sides are computed after the edits, so a change leaking into BuiltInDefaults would show
  // up as a difference from the fresh record.
  EXPECT_EQ(FlattenConfig(BuiltInDefaults()), FlattenConfig(NewDefaultConfig()));
  // Assignment has to replace all three edited fields: the port returns to 62987, the optional
  // goes back to absent and the list gets its elements again.
  record = NewDefaultConfig();
  EXPECT_EQ(FlattenConfig(record), FlattenConfig(NewDefaultConfig()));
  EXPECT_EQ(record.Http.Port, 62987);
}

// ---- Unpacking files over the defaults ----

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A temporary directory removed with the fixture.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // the tests of one process apart. The name has to be read here, while a test is running,
    // because current_test_info is null outside one.
    dir_ = std::filesystem::temp_directory_path() / ("cfgrecord_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id and test name may have left behind,
    // so a test starts with an empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `yaml` to a file, loads it and unpacks it over the defaults.
  kit::Error Load(const std::string& yaml, Config* c) {
    std::string path = (dir_ / "tessera.yml").string();
    {
      // The inner block ends the stream's lifetime before the loader opens the path; its
      // destructor flushes and closes the file. Without that, the loader could read an empty or
      // partial file. Truncation lets a test call Load several times on the same name.
      std::ofstream f(path, std::ios::trunc);
      f << yaml;
    }
    auto tree = config::LoadFile(path, osenv::Default());
    // A load error returns before *c is assigned, so the caller's record is left as it was. After
    // a successful load *c is reset to the defaults first, which means nothing set by an earlier
    // Load carries over into the next one.
    if (!tree) return tree.error();
    *c = NewDefaultConfig();
    return (*tree)->Unpack(*c);
  }

  // For YAML that is expected to be accepted. EXPECT is used because the ASSERT macros return with
  // no value and so cannot stand in a function returning Config. After a failure the record is
  // still returned and the calling test goes on.
  Config MustLoad(const std::string& yaml) {
    Config c;
    kit::Error err = Load(yaml, &c);
    EXPECT_FALSE(err) << err.Message() << "\n" << yaml;
    return c;
  }

  // Set in SetUp and deleted with its contents in TearDown, so paths built from it are valid only
  // while the test runs.
  std::filesystem::path dir_;
};

// Covers four ways of setting nothing: an empty file, a file with just a comment, an empty
// mapping, and a section that no field is keyed by. The last one also fixes that unknown keys are
// ignored rather than refused.
TEST_F(ConfigFileTest, FileSettingNothingKeepsEveryDefault) {
  const auto defaults = FlattenConfig(NewDefaultConfig());
  for (const char* yaml : {"", "# only a comment\n", "{}\n", "unknown_section:\n  key: 1\n"}) {
    EXPECT_EQ(FlattenConfig(MustLoad(yaml)), defaults) << yaml;
  }
}

// Mixes the accepted spellings of numbers, sizes and durations with nested and dotted keys, then
// checks that siblings of the changed fields keep their defaults.
TEST_F(ConfigFileTest, ScalarsOverDefaults) {
  Config c = MustLoad(
      "log_max_bytes: 1MiB\n"
      "max_pb_log_size: 8MiB\n"
      "return_quota_queue_size: 50\n"
      "used_mem_ratio: 0.1\n"
      "daemonset_mode: true\n"
      "reserve_log_policy: reserveHead\n"
      "borrow_quota_timeout: 90\n"
      "nuvex:\n"
      "  qcm: true\n"
      "heartbeat.max_req_size: 4096\n"
      "rate_limiter:\n"
      "  disk_bandwidth_rate_limiter:\n"
      "    limit: 10MB\n"
      "    burst: 1,024\n"
      "  network_bandwidth_rate_limiter:\n"
      "    enable: false\n");
  // The binary suffix multiplies by powers of 1024: 1MiB is 1024 * 1024 = 1048576, and 8MiB below
  // is 8388608.
  EXPECT_EQ(static_cast<int64_t>(c.LogMaxBytes), 1048576);
  EXPECT_EQ(static_cast<int64_t>(c.MaxPbLogSize), 8388608);
  EXPECT_EQ(c.ReturnQuotaQueueSize, 50);
  EXPECT_DOUBLE_EQ(c.UsedMemRatio, 0.1);
  EXPECT_TRUE(c.DaemonsetMode);
  EXPECT_EQ(c.ReserveLogPolicy, "reserveHead");
  // A bare number for a duration counts seconds, so 90 replaces the default of one minute with a
  // minute and a half.
  EXPECT_EQ(c.BorrowQuotaTimeout, 90s);
  EXPECT_TRUE(c.Nuvex.QCM);
  EXPECT_FALSE(c.Nuvex.QKC);
  // The file writes this key as heartbeat.max_req_size on a single line. The dot is split into
  // levels, so it reaches the same field as a nested section would, and the period beside it stays
  // at 30s.
  EXPECT_EQ(c.Heartbeat.MaxReqSize, 4096);
  EXPECT_EQ(c.Heartbeat.Period, 30s);
  // Without the i the suffix is decimal: 10MB is 10 * 1000 * 1000 = 10000000, not 10485760. The
  // burst value shows that a comma used as a thousands separator is dropped, so 1,024 reads as
  // 1024.
  EXPECT_EQ(static_cast<int64_t>(c.RateLimiter.DiskBandwidthRateLimiter.Limit), 10000000);
  EXPECT_EQ(static_cast<int64_t>(c.RateLimiter.DiskBandwidthRateLimiter.Burst), 1024);
  // Keys of a section the file does not mention keep their defaults.
  EXPECT_TRUE(c.RateLimiter.DiskBandwidthRateLimiter.Enable);
  EXPECT_EQ(c.RateLimiter.DiskBandwidthRateLimiter.Policy, "rate_limiter_block");
  EXPECT_FALSE(c.RateLimiter.NetworkBandwidthRateLimiter.Enable);
  EXPECT_EQ(c.RateLimiter.NetworkBandwidthRateLimiter.Policy, "rate_limiter_block");
  // Untouched neighbours.
  EXPECT_EQ(static_cast<int64_t>(c.QuotaMemSize), 524288);
  EXPECT_EQ(static_cast<int64_t>(c.MaxPbLogGroupSize), 9437184);
}

// Goes several levels deep to show that merging works key by key. Naming one key of a section
// leaves the rest of it, and the sections beside it, at their defaults.
TEST_F(ConfigFileTest, InputOverridesAndReaderSettings) {
  Config c = MustLoad(
      "input:\n"
      "  log:\n"
      "    close_inactive: 60\n"
      "    close_eof: false\n"
      "    recursive_glob_depth: 0\n"
      "    ignore_older: 48h\n"
      "    scan_frequency: 0.5\n"
      "    reader:\n"
      "      line:\n"
      "        line_terminator: 4\n"
      "        reader_buffer_size: 64KiB\n"
      "      multiline:\n"
      "        pattern: '^\\d{4}-'\n"
      "  blocklist: [\"/var/log/secret/*.log\"]\n");
  const Log& log = c.Input.Log;
  // ASSERT guards the dereference on the next line: reading an optional that holds nothing would
  // be undefined behaviour.
  ASSERT_TRUE(log.CloseInactive.has_value());
  EXPECT_EQ(*log.CloseInactive, 60);
  // An optional set to false is not the same as one left out. close_eof: false must give a present
  // value holding false, while the keys checked below stay empty.
  ASSERT_TRUE(log.CloseEOF.has_value());
  EXPECT_FALSE(*log.CloseEOF);
  // Overrides the file does not name stay absent, so rules keep theirs.
  EXPECT_FALSE(log.CloseRemoved.has_value());
  EXPECT_FALSE(log.CloseRenamed.has_value());
  EXPECT_FALSE(log.CloseTimeout.has_value());
  // An explicit zero counts as a setting and replaces the default of 8; it is not taken for a
  // missing value.
  EXPECT_EQ(log.RecursiveGlobDepth, 0);
  EXPECT_EQ(log.IgnoreOlder, 48h);
  // Bare numbers may have a fraction: 0.5 seconds becomes 500 milliseconds.
  EXPECT_EQ(log.ScanFrequency, 500ms);
  // The file gives the terminator as the number 4, which must land on this enumerator. The
  // defaults use 1 for kAuto, so these numeric values are part of the file format and renumbering
  // the enum would break it.
  EXPECT_EQ(log.Reader.Line.LineTerminator, LineTerminator::kCarriageReturnLineFeed);
  EXPECT_EQ(static_cast<int64_t>(log.Reader.Line.ReaderBufferSize), 65536);
  // Single-quoted YAML keeps backslashes as they are, so the doubled backslash is C++ escaping
  // alone and the pattern itself contains one.
  EXPECT_EQ(log.Reader.Multiline.Pattern, "^\\d{4}-");
  EXPECT_EQ(log.Reader.Multiline.UnmatchedContentTreatment, "single_line");
  EXPECT_EQ(log.Reader.ContainerStdout.Stream, "all");
  EXPECT_THAT(c.Input.Blocklist, ElementsAre("/var/log/secret/*.log"));
  EXPECT_TRUE(c.Input.Allowlist.empty());
}

// A list in the file does not replace the default list; it is laid over it index by index. With
// three defaults, [hostname] changes index 0 and leaves the other two, while four entries
// overwrite all three and append the fourth. A shorter list therefore cannot be used to drop
// trailing defaults.
TEST_F(ConfigFileTest, ShortListMergesOverDefaultsByPosition) {
  Config c = MustLoad("qcm_meta:\n  qcm_meta_key: [hostname]\n");
  EXPECT_THAT(c.QcmMeta.QcmMetaKey, ElementsAre("hostname", "region_id", "availability_zone"));
  c = MustLoad("qcm_meta:\n  qcm_meta_key: [a, b, c, d]\n");
  EXPECT_THAT(c.QcmMeta.QcmMetaKey, ElementsAre("a", "b", "c", "d"));
}

TEST_F(ConfigFileTest, CheckpointerKeepsNativeIdentifierWhenAbsent) {
  Config c = MustLoad(
      "checkpointer:\n"
      "  path: /var/lib/tessera/registry\n"
      "  limit_threshold: 1000\n"
      "  clean_inactive: 24h\n");
  EXPECT_EQ(c.Checkpointer.StateIdentifier, "native");
  EXPECT_EQ(c.Checkpointer.Path, "/var/lib/tessera/registry");
  EXPECT_EQ(c.Checkpointer.LimitThreshold, 1000);
  EXPECT_EQ(c.Checkpointer.CleanInactive, 24h);
  // clean_inactive was lowered to 24h, and this separate limit must not follow it; it stays at its
  // own default of 720h.
  EXPECT_EQ(c.Checkpointer.CleanDeletedInactive, 720h);
  c = MustLoad("checkpointer:\n  state_identifier: inode_only\n");
  EXPECT_EQ(c.Checkpointer.StateIdentifier, "inode_only");
}

// These two sections are kept as configuration trees rather than being unpacked into typed fields,
// so their contents are read through the tree's own accessors with dotted paths.
TEST_F(ConfigFileTest, ProcessorsAndLoggingStaySubTrees) {
  Config c = MustLoad(
      "processors:\n"
      "  - add_fields:\n"
      "      fields: {env: prod}\n"
      "  - drop_fields:\n"
      "      fields: [a, b]\n"
      "logging:\n"
      "  level: debug\n"
      "  files:\n"
      "    keepfiles: 3\n");
  // The size and both pointers are asserted before use, because indexing past the end or calling
  // through a null pointer would crash the test binary instead of reporting a failure.
  ASSERT_EQ(c.YamlProcessors.size(), 2u);
  ASSERT_NE(c.YamlProcessors[0], nullptr);
  ASSERT_NE(c.YamlProcessors[1], nullptr);
  // The path starts inside the list element, so it leaves out processors and the index:
  // add_fields.fields.env finds prod in the first element.
  auto env = c.YamlProcessors[0]->String("add_fields.fields.env", -1);
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(*env, "prod");
  auto n = c.YamlProcessors[1]->CountField("drop_fields");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(c.YamlProcessors[1]->HasField("drop_fields"));

  // Null is the default when the file has no logging section, so a non-null pointer is itself part
  // of what is being checked.
  ASSERT_NE(c.Logging, nullptr);
  auto level = c.Logging->String("level", -1);
  ASSERT_TRUE(level.ok()) << level.error().Message();
  EXPECT_EQ(*level, "debug");
  auto keep = c.Logging->Int("files.keepfiles", -1);
  ASSERT_TRUE(keep.ok()) << keep.error().Message();
  EXPECT_EQ(*keep, 3);
}

// Covers optional records, which come into being when the file names them, and metadata maps,
// whose nested keys are joined into flat ones.
TEST_F(ConfigFileTest, AutodiscoverOptionalRecordsAndMetadata) {
  Config c = MustLoad(
      "autodiscover:\n"
      "  drop:\n"
      "    __pod_name__: true\n"
      "  rename:\n"
      "    __namespace__: ns\n"
      "  metadata:\n"
      "    labels:\n"
      "      app: web\n"
      "      tier:\n"
      "        name: db\n");
  ASSERT_TRUE(c.Autodiscover.Drop.has_value());
  EXPECT_TRUE(c.Autodiscover.Drop->PodName);
  // Once the drop record exists, the flags the file does not name are false. Tag was not named at
  // all, so it remains absent rather than becoming a record full of false values.
  EXPECT_FALSE(c.Autodiscover.Drop->ImageName);
  EXPECT_FALSE(c.Autodiscover.Tag.has_value());
  EXPECT_EQ(c.Autodiscover.Rename.Namespace, "ns");
  EXPECT_EQ(c.Autodiscover.Rename.PodName, "");
  ASSERT_TRUE(c.Autodiscover.Metadata.Labels.has_value());
  // A nested mapping is joined with dots, so tier holding name: db becomes the single entry
  // tier.name. The extra parentheses keep the commas of the initializer from being read as
  // separate macro arguments.
  EXPECT_EQ(*c.Autodiscover.Metadata.Labels, (std::map<std::string, std::string>{{"app", "web"}, {"tier.name", "db"}}));
  EXPECT_FALSE(c.Autodiscover.Metadata.Annotations.has_value());
  EXPECT_FALSE(c.Autodiscover.Metadata.Envs.has_value());

  // Load starts again from the defaults, so the drop record set by the first file is gone even
  // though the same variable is assigned.
  c = MustLoad("autodiscover:\n  tag:\n    enable_user_prefix: true\n    user_prefix: u_\n");
  EXPECT_FALSE(c.Autodiscover.Drop.has_value());
  ASSERT_TRUE(c.Autodiscover.Tag.has_value());
  EXPECT_TRUE(c.Autodiscover.Tag->EnableUserPrefix);
  EXPECT_EQ(c.Autodiscover.Tag->UserPrefix, "u_");
  EXPECT_FALSE(c.Autodiscover.Tag->EnableUserSuffix);
}

TEST_F(ConfigFileTest, DerivedAdvanceFieldsReadTheirLowerCaseNames) {
  Config c = MustLoad(
      "advance:\n"
      "  disable_source: true\n"
      "  topic_id_allowlist: [t1, t2]\n"
      "  shouldfilterrule: true\n");
  EXPECT_TRUE(c.Advance.DisableSource);
  EXPECT_THAT(c.Advance.TopicIDAllowlist, ElementsAre("t1", "t2"));
  EXPECT_TRUE(c.Advance.ShouldFilterRule);
  // Unpacking topic_id_allowlist does not fill this field. It is a field of its own with its own
  // key, and it stays empty while the list beside it holds t1 and t2.
  EXPECT_TRUE(c.Advance.AllowedTopicID.empty());
}

TEST_F(ConfigFileTest, BadValuesAreRefusedWithTheKey) {
  // One refused input with a fragment its message must contain. For most rows the fragment is the
  // key or the end of it, so that a user can find the faulty setting; the two size rows look for
  // the reason instead.
  struct Case {
    std::string yaml;
    std::string want;  // part of the error text
  };
  // The size rows fail for different reasons. XB is an unknown suffix, reported in lower case.
  // 9EiB is well formed, but 9 * 2^60 is 10376293541461622784, above the signed 64-bit maximum of
  // 9223372036854775807.
  const Case cases[] = {
      // Duration text needs a unit; a quoted number is text.
      {"get_rule:\n  period: \"30\"\n", "get_rule.period"},
      {"input.log.close_frequency: soon\n", "input.log.close_frequency"},
      {"log_max_bytes: 10 XB\n", "unhandled size name: xb"},
      {"max_pb_log_size: 9EiB\n", "too large"},
      {"input.log.reader.line.line_terminator: carriage_return\n", "line_terminator"},
      {"input.log.reader.line.line_terminator: 9\n", "line_terminator"},
      {"return_quota_queue_size: many\n", "return_quota_queue_size"},
      {"input.log.recursive_glob_depth: 300\n", "recursive_glob_depth"},
      {"input.log.close_inactive: [1]\n", "close_inactive"},
      {"http: [1, 2]\n", "http"},
  };
  // Each row gets a fresh record and its own Load, so the rows do not affect one another. An
  // accepted row ends the test at once through ASSERT, while a wrong message lets the remaining
  // rows run.
  for (const Case& c : cases) {
    Config got;
    kit::Error err = Load(c.yaml, &got);
    ASSERT_TRUE(err) << "accepted: " << c.yaml;
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.yaml;
  }
  // The same key as a bare number counts seconds.
  Config got = MustLoad("get_rule:\n  period: 30\n");
  // The counterpart of the first row: unquoted, 30 is a YAML number and becomes 30 seconds,
  // whereas the quoted form is refused for want of a unit.
  EXPECT_EQ(got.GetRule.Period, 30s);
}

// Checks two failures that happen before any unpacking: text that does not parse, because the
// bracket is left open, and a path with no file behind it. Both must come back as error values.
TEST_F(ConfigFileTest, MalformedFileIsAnErrorNotACrash) {
  Config c;
  kit::Error err = Load("input:\n  log: [unclosed\n", &c);
  EXPECT_TRUE(err);
  // SetUp leaves the directory empty and Load writes a different name, so this path does not
  // exist.
  auto missing = config::LoadFile((dir_ / "absent.yml").string(), osenv::Default());
  EXPECT_FALSE(missing.ok());
}

// Builds the tree from a string instead of a file and unpacks it straight into a default record,
// without the Load helper. The keys in the text change, and enable keeps its default of true.
TEST_F(ConfigFileTest, UnpackIntoADefaultRecord) {
  Config record = NewDefaultConfig();
  auto tree = config::NewConfigFrom("http:\n  port: 8080\n  host: 127.0.0.1\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  // An error converts to true when it holds a failure, so ASSERT_FALSE here means that unpacking
  // succeeded.
  ASSERT_FALSE((*tree)->Unpack(record));
  EXPECT_EQ(record.Http.Port, 8080);
  EXPECT_EQ(record.Http.Host, "127.0.0.1");
  EXPECT_TRUE(record.Http.Enable);
  // A new default record must still have the original port, which shows that unpacking wrote to
  // the record and not to shared defaults.
  record = NewDefaultConfig();
  EXPECT_EQ(record.Http.Port, 62987);
}

// UnpackConfig must leave the target as it was when any key fails. That lets a caller hand over a
// record already in use and keep working with it after an error.
TEST_F(ConfigFileTest, UnpackConfigIsAllOrNothing) {
  Config c = MustLoad("http:\n  port: 8080\n");
  // The snapshot is taken from a record that differs from the defaults, with port 8080. A failed
  // unpack that reset the record to the defaults would thus be noticed as well.
  const auto before = FlattenConfig(c);
  // The first key is valid and would be written before the bad one is met.
  auto tree = config::NewConfigFrom(
      "daemonset_mode: true\n"
      "http:\n  port: 9090\n"
      "input:\n  log:\n    close_frequency: soon\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  kit::Error err = UnpackConfig(**tree, &c);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("input.log.close_frequency"));
  // Comparing the whole flattened record covers daemonset_mode and the port, both valid in the
  // refused text, along with the fields it does not mention.
  EXPECT_EQ(FlattenConfig(c), before);
  EXPECT_EQ(c.Http.Port, 8080);

  // The same valid keys without the faulty one are now applied to the same record, which shows
  // that the refusal came from close_frequency and that the earlier failure left the record
  // usable.
  tree = config::NewConfigFrom("daemonset_mode: true\nhttp:\n  port: 9090\n");
  ASSERT_TRUE(tree.ok());
  ASSERT_FALSE(UnpackConfig(**tree, &c));
  EXPECT_TRUE(c.DaemonsetMode);
  EXPECT_EQ(c.Http.Port, 9090);
  EXPECT_EQ(c.Http.Host, "localhost");
}

}  // namespace
}  // namespace common
