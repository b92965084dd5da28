// The agent's configuration record.
//
// common::Config holds every setting of the agent, one field per section of
// its YAML file, each with a built-in default. NewDefaultConfig() returns a
// record filled with those defaults; a loaded configuration tree is unpacked
// over it (config::C::Unpack), so keys absent from the file keep their
// defaults and unknown keys are ignored.
//
// Every record below is described to brisa (one BRISA_FIELD line per field)
// so that the configuration tree can unpack into it by its `config` tags. A
// field without a key is unpacked from its own name in lower case.
//
// Ownership: the records are plain values. Fields of type
// std::shared_ptr<config::C> hold sub-trees kept unparsed (null = absent);
// copying a record shares those sub-trees, which are treated as read-only
// once the record is filled.
//
// Thread safety: the agent's record is filled during start-up, before any
// task that reads it is started, and only read afterwards; it has no lock.
// There is no process-wide record: the composition root owns the agent's
// and hands each component the sections it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/cfgtype/bytesize.h"
#include "basis/config/config.h"
#include "brisa/describe.h"
#include "common/line_terminator.h"
#include "common/metadata.h"
#include "kit/duration.h"

namespace common {

// Switches telling the agent on which kind of the cloud platform's products
// it runs; the agent control turns them into gauges and process flags.
struct Nuvex {
  bool QKC = false;
  bool QXI = false;
  bool Qtz = false;
  bool Qlu = false;
  bool Qrl = false;
  bool QCM = false;
};
BRISA_DESCRIBE_BEGIN(Nuvex, "common.Nuvex")
  BRISA_FIELD(QKC, R"(config:"qkc")")
  BRISA_FIELD(QXI, R"(config:"qxi")")
  BRISA_FIELD(Qtz, R"(config:"qtz")")
  BRISA_FIELD(Qlu, R"(config:"qlu")")
  BRISA_FIELD(Qrl, R"(config:"qrl")")
  BRISA_FIELD(QCM, R"(config:"qcm")")
BRISA_DESCRIBE_END()

// The instance-metadata cache.
struct QcmMeta {
  bool Enable = false;
  kit::Duration Interval{std::chrono::minutes(1)};
  // A list in the file merges over these by position, so a shorter list keeps
  // the later defaults.
  std::vector<std::string> QcmMetaKey{"instance_id", "region_id", "availability_zone"};
};
BRISA_DESCRIBE_BEGIN(QcmMeta, "common.QcmMeta")
  BRISA_FIELD(Enable, R"(config:"enable")")
  BRISA_FIELD(Interval, R"(config:"interval")")
  BRISA_FIELD(QcmMetaKey, R"(config:"qcm_meta_key")")
BRISA_DESCRIBE_END()

// The rule fetcher of the agent control.
struct GetRule {
  kit::Duration Period{std::chrono::seconds(30)};
  bool EnableRetry = false;
  int64_t RetryNum = 10;
  kit::Duration RetryInterval{std::chrono::seconds(1)};
};
BRISA_DESCRIBE_BEGIN(GetRule, "common.GetRule")
  BRISA_FIELD(Period, R"(config:"period")")
  BRISA_FIELD(EnableRetry, R"(config:"enable_retry")")
  BRISA_FIELD(RetryNum, R"(config:"retry_num")")
  BRISA_FIELD(RetryInterval, R"(config:"retry_interval")")
BRISA_DESCRIBE_END()

// The heartbeat task.
struct Heartbeat {
  kit::Duration Period{std::chrono::seconds(30)};
  // Size in bytes of the encoded heartbeat metrics above which the
  // log-service client compresses them.
  int64_t MaxReqSize = 131072;
};
BRISA_DESCRIBE_BEGIN(Heartbeat, "common.Heartbeat")
  BRISA_FIELD(Period, R"(config:"period")")
  BRISA_FIELD(MaxReqSize, R"(config:"max_req_size")")
BRISA_DESCRIBE_END()

// The service-log upload.
struct ServiceLogging {
  kit::Duration Period{std::chrono::minutes(1)};
};
BRISA_DESCRIBE_BEGIN(ServiceLogging, "common.ServiceLogging")
  BRISA_FIELD(Period, R"(config:"period")")
BRISA_DESCRIBE_END()

// Time-outs of the topic pipelines.
struct Pipeline {
  kit::Duration StartInputTimeout{std::chrono::minutes(5)};
  kit::Duration StopInputTimeout{std::chrono::minutes(2)};
  kit::Duration ForceStopInputTimeout{std::chrono::minutes(2)};
  kit::Duration StartSharedComponentsTimeout{std::chrono::minutes(2)};
  kit::Duration StopSharedComponentsTimeout{std::chrono::minutes(2)};
};
BRISA_DESCRIBE_BEGIN(Pipeline, "common.Pipeline")
  BRISA_FIELD(StartInputTimeout, R"(config:"start_input_timeout")")
  BRISA_FIELD(StopInputTimeout, R"(config:"stop_input_timeout")")
  BRISA_FIELD(ForceStopInputTimeout, R"(config:"force_stop_input_timeout")")
  BRISA_FIELD(StartSharedComponentsTimeout, R"(config:"start_shared_components_timeout")")
  BRISA_FIELD(StopSharedComponentsTimeout, R"(config:"stop_shared_components_timeout")")
BRISA_DESCRIBE_END()

// Settings of a system-log input that is not part of this agent; kept so
// that files written for it still load.
struct Syslog {
  kit::Duration FlushTimeout{std::chrono::seconds(3)};
  kit::Duration FlushCheckInterval{std::chrono::seconds(10)};
  int64_t FlushNum = 4000;
  cfgtype::ByteSize FlushSize{524288};
};
BRISA_DESCRIBE_BEGIN(Syslog, "common.Syslog")
  BRISA_FIELD(FlushTimeout, R"(config:"flush_timeout")")
  BRISA_FIELD(FlushCheckInterval, R"(config:"flush_check_interval")")
  BRISA_FIELD(FlushNum, R"(config:"flush_num")")
  BRISA_FIELD(FlushSize, R"(config:"flush_size")")
BRISA_DESCRIBE_END()

// Multi-line assembly of the reader chain.
struct Multiline {
  kit::Duration EOFMaxTime{std::chrono::seconds(5)};
  kit::Duration EOFRetryTime{std::chrono::milliseconds(500)};
  std::string UnmatchedContentTreatment = "single_line";
  std::string Type;
  std::string Pattern;
  bool Negate = false;
  std::string Match;
  std::string FlushPattern;
  int64_t Lines = 0;
};
BRISA_DESCRIBE_BEGIN(Multiline, "common.Multiline")
  BRISA_FIELD(EOFMaxTime, R"(config:"eof_max_time")")
  BRISA_FIELD(EOFRetryTime, R"(config:"eof_retry_time")")
  BRISA_FIELD(UnmatchedContentTreatment, R"(config:"unmatched_content_treatment")")
  BRISA_FIELD(Type, R"(config:"type")")
  BRISA_FIELD(Pattern, R"(config:"pattern")")
  BRISA_FIELD(Negate, R"(config:"negate")")
  BRISA_FIELD(Match, R"(config:"match")")
  BRISA_FIELD(FlushPattern, R"(config:"flush_pattern")")
  BRISA_FIELD(Lines, R"(config:"lines")")
BRISA_DESCRIBE_END()

// The line reader of the reader chain.
struct Line {
  cfgtype::ByteSize ReaderBufferSize{4096};
  // Written in the file as its number (1 to 4); names are not accepted.
  common::LineTerminator LineTerminator{common::LineTerminator::kAuto};
  kit::Duration NoLineTerminatorEOFMaxTime{std::chrono::seconds(5)};
  kit::Duration NoLineTerminatorEOFRetryTime{std::chrono::milliseconds(500)};
};
BRISA_DESCRIBE_BEGIN(Line, "common.Line")
  BRISA_FIELD(ReaderBufferSize, R"(config:"reader_buffer_size")")
  BRISA_FIELD(LineTerminator, R"(config:"line_terminator")")
  BRISA_FIELD(NoLineTerminatorEOFMaxTime, R"(config:"no_line_terminator_eof_max_time")")
  BRISA_FIELD(NoLineTerminatorEOFRetryTime, R"(config:"no_line_terminator_eof_retry_time")")
BRISA_DESCRIBE_END()

// Decoding of container stdout files.
struct ContainerStdout {
  bool Enable = false;
  std::string Stream = "all";
  kit::Duration EOFMaxTime{std::chrono::seconds(5)};
  kit::Duration EOFRetryTime{std::chrono::milliseconds(500)};
};
BRISA_DESCRIBE_BEGIN(ContainerStdout, "common.ContainerStdout")
  BRISA_FIELD(Enable, R"(config:"enable")")
  BRISA_FIELD(Stream, R"(config:"stream")")
  BRISA_FIELD(EOFMaxTime, R"(config:"eof_max_time")")
  BRISA_FIELD(EOFRetryTime, R"(config:"eof_retry_time")")
BRISA_DESCRIBE_END()

// Everything a harvester hands to its reader chain.
struct Reader {
  common::Multiline Multiline;
  common::Line Line;
  common::ContainerStdout ContainerStdout;
};
BRISA_DESCRIBE_BEGIN(Reader, "common.Reader")
  BRISA_FIELD(Multiline, R"(config:"multiline")")
  BRISA_FIELD(Line, R"(config:"line")")
  BRISA_FIELD(ContainerStdout, R"(config:"container_stdout")")
BRISA_DESCRIBE_END()

// Settings of a journal input that is not part of this agent; kept so that
// files written for it still load.
struct JournalLogConfig {
  std::vector<std::string> JournalPaths;
  std::string SeekPosition = "tail";
  std::vector<std::string> Units;
  bool Kernel = true;
  std::vector<std::string> Identifiers;
  std::vector<std::string> MatchPatterns;
  bool ParseSyslogFacility = false;
  bool ParsePriority = false;
  bool UseJournalEventTime = false;
  kit::Duration GetEntryRetryInterval{std::chrono::seconds(3)};
  int64_t GetEntryRetryNum = 30;
};
BRISA_DESCRIBE_BEGIN(JournalLogConfig, "common.JournalLogConfig")
  BRISA_FIELD(JournalPaths, R"(config:"journal_paths")")
  BRISA_FIELD(SeekPosition, R"(config:"seek_position")")
  BRISA_FIELD(Units, R"(config:"units")")
  BRISA_FIELD(Kernel, R"(config:"kernel")")
  BRISA_FIELD(Identifiers, R"(config:"identifiers")")
  BRISA_FIELD(MatchPatterns, R"(config:"match_patterns")")
  BRISA_FIELD(ParseSyslogFacility, R"(config:"parse_syslog_facility")")
  BRISA_FIELD(ParsePriority, R"(config:"parse_priority")")
  BRISA_FIELD(UseJournalEventTime, R"(config:"use_journal_event_time")")
  BRISA_FIELD(GetEntryRetryInterval, R"(config:"get_entry_retry_interval")")
  BRISA_FIELD(GetEntryRetryNum, R"(config:"get_entry_retry_num")")
BRISA_DESCRIBE_END()

// The log input: discovery, identity, reading, grouping, closing and checks
// of the files it collects.
struct Log {
  bool GlobalPreserveOthers = false;
  bool GlobalExpandOthers = false;
  int64_t JSONInitialFieldCapacity = 20;
  common::Reader Reader;
  JournalLogConfig JournalLog;
  bool EnableSymlinks = true;
  int64_t CheckSumBytes = 1024;
  int64_t CheckSumValidLen = 100;
  bool DisableChecksum = false;
  bool EnableLogFileVersion = false;
  std::string LogFileVersionKey = "logfileversion";
  bool EnableLogOffset = false;
  std::string LogStartOffsetKey = "__file_offset_start__";
  std::string LogEndOffsetKey = "__file_offset_end__";
  kit::Duration CloseFrequency{std::chrono::seconds(5)};
  kit::Duration DefaultCloseInactive{std::chrono::seconds(30)};
  kit::Duration DefaultCloseReadTimeout{0};
  // The overrides below are empty unless the file sets them; when set they
  // win over every rule's own setting. The two time-outs are whole seconds.
  std::optional<int64_t> CloseInactive;
  std::optional<bool> CloseRemoved;
  std::optional<bool> CloseRenamed;
  std::optional<bool> CloseEOF;
  std::optional<int64_t> CloseTimeout;
  kit::Duration EOFBackoffInit{std::chrono::milliseconds(500)};
  kit::Duration EOFBackoffIncrease{std::chrono::milliseconds(500)};
  kit::Duration EOFBackoffMax{std::chrono::seconds(3)};
  int64_t FlushNum = 4000;
  cfgtype::ByteSize FlushSize{524288};
  kit::Duration FlushTimeout{std::chrono::seconds(1)};
  bool FlushOnEOF = false;
  int64_t HarvesterLimit = 10000;
  bool EnableScan = true;
  bool EnableInotify = false;
  kit::Duration WatchEventAggregationPeriod{std::chrono::milliseconds(100)};
  int64_t MaxRotateQueueSize = 20;
  int64_t StopOtherRotateSize = 15;
  kit::Duration ScanFrequency{std::chrono::seconds(1)};
  kit::Duration ScanTimeout{std::chrono::seconds(8)};
  int64_t ScanFilesLimit = 1200000;
  int64_t InotifyLimit = 1000;
  kit::Duration LoadStatesTimeout{std::chrono::seconds(30)};
  // 0 disables the expansion of "**".
  uint8_t RecursiveGlobDepth = 8;
  bool TailFiles = false;
  cfgtype::ByteSize TailSize{0};
  kit::Duration IgnoreOlder{std::chrono::hours(720)};
  kit::Duration IgnoreFileModifyTimeout{std::chrono::minutes(3)};
  kit::Duration HarvesterWaitCheckFrequency{std::chrono::milliseconds(200)};
  kit::Duration HarvesterWaitTimeout{std::chrono::seconds(3)};
  bool EnableStopOtherInWait = false;
  kit::Duration MetricCheckFrequency{std::chrono::minutes(1)};
  kit::Duration HarvesterCheckFrequency{std::chrono::minutes(1)};
  kit::Duration StateCheckFrequency{std::chrono::minutes(1)};
  bool StateDuplicateCheck = true;
  kit::Duration StateTimeThreshold{std::chrono::minutes(10)};
  kit::Duration LastReadTimestampThreshold{std::chrono::minutes(5)};
  std::string StateHandlePolicy = "alarm_log";
  kit::Duration NilLogTimeout{std::chrono::minutes(2)};
  int64_t DelaySkipBytes = 0;
};
BRISA_DESCRIBE_BEGIN(Log, "common.Log")
  BRISA_FIELD(GlobalPreserveOthers, R"(config:"global_preserve_others")")
  BRISA_FIELD(GlobalExpandOthers, R"(config:"global_expand_others")")
  BRISA_FIELD(JSONInitialFieldCapacity, R"(config:"json_initial_field_capacity")")
  BRISA_FIELD(Reader, R"(config:"reader")")
  BRISA_FIELD(JournalLog, R"(config:"journal_log")")
  BRISA_FIELD(EnableSymlinks, R"(config:"enable_symlinks")")
  BRISA_FIELD(CheckSumBytes, R"(config:"check_sum_bytes")")
  BRISA_FIELD(CheckSumValidLen, R"(config:"check_sum_valid_len")")
  BRISA_FIELD(DisableChecksum, R"(config:"disable_checksum")")
  BRISA_FIELD(EnableLogFileVersion, R"(config:"enable_log_file_version")")
  BRISA_FIELD(LogFileVersionKey, R"(config:"log_file_version_key")")
  BRISA_FIELD(EnableLogOffset, R"(config:"enable_log_offset")")
  BRISA_FIELD(LogStartOffsetKey, R"(config:"log_start_offset_key")")
  BRISA_FIELD(LogEndOffsetKey, R"(config:"log_end_offset_key")")
  BRISA_FIELD(CloseFrequency, R"(config:"close_frequency")")
  BRISA_FIELD(DefaultCloseInactive, R"(config:"default_close_inactive")")
  BRISA_FIELD(DefaultCloseReadTimeout, R"(config:"default_close_read_timeout")")
  BRISA_FIELD(CloseInactive, R"(config:"close_inactive")")
  BRISA_FIELD(CloseRemoved, R"(config:"close_removed")")
  BRISA_FIELD(CloseRenamed, R"(config:"close_renamed")")
  BRISA_FIELD(CloseEOF, R"(config:"close_eof")")
  BRISA_FIELD(CloseTimeout, R"(config:"close_timeout")")
  BRISA_FIELD(EOFBackoffInit, R"(config:"eof_backoff_init")")
  BRISA_FIELD(EOFBackoffIncrease, R"(config:"eof_backoff_increase")")
  BRISA_FIELD(EOFBackoffMax, R"(config:"eof_backoff_max")")
  BRISA_FIELD(FlushNum, R"(config:"flush_num")")
  BRISA_FIELD(FlushSize, R"(config:"flush_size")")
  BRISA_FIELD(FlushTimeout, R"(config:"flush_timeout")")
  BRISA_FIELD(FlushOnEOF, R"(config:"flush_on_eof")")
  BRISA_FIELD(HarvesterLimit, R"(config:"harvester_limit")")
  BRISA_FIELD(EnableScan, R"(config:"enable_scan")")
  BRISA_FIELD(EnableInotify, R"(config:"enable_inotify")")
  BRISA_FIELD(WatchEventAggregationPeriod, R"(config:"watch_event_aggregation_period")")
  BRISA_FIELD(MaxRotateQueueSize, R"(config:"max_rotate_queue_size")")
  BRISA_FIELD(StopOtherRotateSize, R"(config:"stop_other_rotate_size")")
  BRISA_FIELD(ScanFrequency, R"(config:"scan_frequency")")
  BRISA_FIELD(ScanTimeout, R"(config:"scan_timeout")")
  BRISA_FIELD(ScanFilesLimit, R"(config:"scan_files_limit")")
  BRISA_FIELD(InotifyLimit, R"(config:"inotify_limit")")
  BRISA_FIELD(LoadStatesTimeout, R"(config:"load_states_timeout")")
  BRISA_FIELD(RecursiveGlobDepth, R"(config:"recursive_glob_depth")")
  BRISA_FIELD(TailFiles, R"(config:"tail_files")")
  BRISA_FIELD(TailSize, R"(config:"tail_size")")
  BRISA_FIELD(IgnoreOlder, R"(config:"ignore_older")")
  BRISA_FIELD(IgnoreFileModifyTimeout, R"(config:"ignore_file_modify_timeout")")
  BRISA_FIELD(HarvesterWaitCheckFrequency, R"(config:"harvester_wait_check_frequency")")
  BRISA_FIELD(HarvesterWaitTimeout, R"(config:"harvester_wait_timeout")")
  BRISA_FIELD(EnableStopOtherInWait, R"(config:"enable_stop_other_in_wait")")
  BRISA_FIELD(MetricCheckFrequency, R"(config:"metric_check_frequency")")
  BRISA_FIELD(HarvesterCheckFrequency, R"(config:"harvester_check_frequency")")
  BRISA_FIELD(StateCheckFrequency, R"(config:"state_check_frequency")")
  BRISA_FIELD(StateDuplicateCheck, R"(config:"state_duplicate_check")")
  BRISA_FIELD(StateTimeThreshold, R"(config:"state_time_threshold")")
  BRISA_FIELD(LastReadTimestampThreshold, R"(config:"last_read_timestamp_threshold")")
  BRISA_FIELD(StateHandlePolicy, R"(config:"state_handle_policy")")
  BRISA_FIELD(NilLogTimeout, R"(config:"nil_log_timeout")")
  BRISA_FIELD(DelaySkipBytes, R"(config:"delay_skip_bytes")")
BRISA_DESCRIBE_END()

// The section `input`: the log input and the global path filters.
struct Input {
  common::Log Log;
  common::Syslog Syslog;
  // Path patterns no pipeline configuration may collect; prepared (made
  // literal and resolved) at start-up.
  std::vector<std::string> Blocklist;
  // When not empty, only paths matching one of these are collected.
  std::vector<std::string> Allowlist;
};
BRISA_DESCRIBE_BEGIN(Input, "common.Input")
  BRISA_FIELD(Log, R"(config:"log")")
  BRISA_FIELD(Syslog, R"(config:"syslog")")
  BRISA_FIELD(Blocklist, R"(config:"blocklist")")
  BRISA_FIELD(Allowlist, R"(config:"allowlist")")
BRISA_DESCRIBE_END()

// The quill output and the log-service client. The back-off values are
// turned into durations once at process start, before the file is read, so
// the file's values of the four back-off keys have no effect.
struct QUILL {
  std::string CompressType = "lz4";
  double InitDelay = 1;
  double MaxDelay = 10;
  double IncreaseDelay = 1;
  kit::Duration TimeUnit{std::chrono::seconds(1)};
  bool EnableTopicEndpoint = false;
};
BRISA_DESCRIBE_BEGIN(QUILL, "common.QUILL")
  BRISA_FIELD(CompressType, R"(config:"compress_type")")
  BRISA_FIELD(InitDelay, R"(config:"init_delay")")
  BRISA_FIELD(MaxDelay, R"(config:"max_delay")")
  BRISA_FIELD(IncreaseDelay, R"(config:"increase_delay")")
  BRISA_FIELD(TimeUnit, R"(config:"time_unit")")
  BRISA_FIELD(EnableTopicEndpoint, R"(config:"enable_topic_endpoint")")
BRISA_DESCRIBE_END()

// The output workers of the topic pipelines and the quill output.
struct Output {
  int64_t WorkerNum = 5;
  int64_t BatchNum = 16384;
  // A plain number of bytes, not a byte-size text.
  int64_t BatchSize = 8388608;
  kit::Duration CloseTimeout{std::chrono::seconds(30)};
  common::QUILL QUILL;
};
BRISA_DESCRIBE_BEGIN(Output, "common.Output")
  BRISA_FIELD(WorkerNum, R"(config:"worker_num")")
  BRISA_FIELD(BatchNum, R"(config:"batch_num")")
  BRISA_FIELD(BatchSize, R"(config:"batch_size")")
  BRISA_FIELD(CloseTimeout, R"(config:"close_timeout")")
  BRISA_FIELD(QUILL, R"(config:"quill")")
BRISA_DESCRIBE_END()

// The acknowledger has no settings; the section exists so the key is known.
struct Acker {};
BRISA_DESCRIBE_BEGIN(Acker, "common.Acker")
BRISA_DESCRIBE_END()

// The event loop of each topic pipeline, read when the loop is made.
struct EventLoop {
  int64_t FlushNum = 1024;
  cfgtype::ByteSize FlushSize{524288};
  kit::Duration FlushTimeout{std::chrono::seconds(2)};
  int64_t BufferSize = 32;
  // A full loop takes producers again at BufferSize times this, rounded up.
  double ContinueProduceRatio = 0.5;
};
BRISA_DESCRIBE_BEGIN(EventLoop, "common.EventLoop")
  BRISA_FIELD(FlushNum, R"(config:"flush_num")")
  BRISA_FIELD(FlushSize, R"(config:"flush_size")")
  BRISA_FIELD(FlushTimeout, R"(config:"flush_timeout")")
  BRISA_FIELD(BufferSize, R"(config:"buffer_size")")
  BRISA_FIELD(ContinueProduceRatio, R"(config:"continue_produce_ratio")")
BRISA_DESCRIBE_END()

// The checkpoint store and the file-state table.
struct Checkpointer {
  std::string StateMultiCollectsType;
  // "native" or "inode_only".
  std::string StateIdentifier = "native";
  // Empty: the data directory.
  std::string Path;
  kit::Duration CommitFrequency{std::chrono::minutes(1)};
  bool DisableMigrate = false;
  kit::Duration CleanFrequency{std::chrono::hours(1)};
  kit::Duration CleanInactive{std::chrono::hours(720)};
  kit::Duration CleanDeletedInactive{std::chrono::hours(720)};
  kit::Duration CleanLimitedInactive{std::chrono::hours(168)};
  bool CleanWhenLimited = false;
  // Scaled by the memory limit in GiB at start-up.
  int64_t LimitThreshold = 60000;
  bool DuplicateCheck = true;
};
BRISA_DESCRIBE_BEGIN(Checkpointer, "common.Checkpointer")
  BRISA_FIELD(StateMultiCollectsType, R"(config:"state_multi_collects_type")")
  BRISA_FIELD(StateIdentifier, R"(config:"state_identifier")")
  BRISA_FIELD(Path, R"(config:"path")")
  BRISA_FIELD(CommitFrequency, R"(config:"commit_frequency")")
  BRISA_FIELD(DisableMigrate, R"(config:"disable_migrate")")
  BRISA_FIELD(CleanFrequency, R"(config:"clean_frequency")")
  BRISA_FIELD(CleanInactive, R"(config:"clean_inactive")")
  BRISA_FIELD(CleanDeletedInactive, R"(config:"clean_deleted_inactive")")
  BRISA_FIELD(CleanLimitedInactive, R"(config:"clean_limited_inactive")")
  BRISA_FIELD(CleanWhenLimited, R"(config:"clean_when_limited")")
  BRISA_FIELD(LimitThreshold, R"(config:"limit_threshold")")
  BRISA_FIELD(DuplicateCheck, R"(config:"duplicate_check")")
BRISA_DESCRIBE_END()

// New names for the container metadata keys; empty keeps the key's name.
struct Rename {
  std::string ImageName;
  std::string ContainerName;
  std::string ContainerIp;
  std::string PodName;
  std::string PodUid;
  std::string Namespace;
  std::string ContainerSource;
};
BRISA_DESCRIBE_BEGIN(Rename, "common.Rename")
  BRISA_FIELD(ImageName, R"(config:"__image_name__")")
  BRISA_FIELD(ContainerName, R"(config:"__container_name__")")
  BRISA_FIELD(ContainerIp, R"(config:"__container_ip__")")
  BRISA_FIELD(PodName, R"(config:"__pod_name__")")
  BRISA_FIELD(PodUid, R"(config:"__pod_uid__")")
  BRISA_FIELD(Namespace, R"(config:"__namespace__")")
  BRISA_FIELD(ContainerSource, R"(config:"__container_source__")")
BRISA_DESCRIBE_END()

// Container metadata keys to leave out.
struct Drop {
  bool ImageName = false;
  bool ContainerName = false;
  bool ContainerIp = false;
  bool PodName = false;
  bool PodUid = false;
  bool Namespace = false;
  bool ContainerSource = false;
};
BRISA_DESCRIBE_BEGIN(Drop, "common.Drop")
  BRISA_FIELD(ImageName, R"(config:"__image_name__")")
  BRISA_FIELD(ContainerName, R"(config:"__container_name__")")
  BRISA_FIELD(ContainerIp, R"(config:"__container_ip__")")
  BRISA_FIELD(PodName, R"(config:"__pod_name__")")
  BRISA_FIELD(PodUid, R"(config:"__pod_uid__")")
  BRISA_FIELD(Namespace, R"(config:"__namespace__")")
  BRISA_FIELD(ContainerSource, R"(config:"__container_source__")")
BRISA_DESCRIBE_END()

// Prefix and suffix for user tag keys.
struct Tag {
  bool EnableUserPrefix = false;
  std::string UserPrefix;
  bool EnableUserSuffix = false;
  std::string UserSuffix;
};
BRISA_DESCRIBE_BEGIN(Tag, "common.Tag")
  BRISA_FIELD(EnableUserPrefix, R"(config:"enable_user_prefix")")
  BRISA_FIELD(UserPrefix, R"(config:"user_prefix")")
  BRISA_FIELD(EnableUserSuffix, R"(config:"enable_user_suffix")")
  BRISA_FIELD(UserSuffix, R"(config:"user_suffix")")
BRISA_DESCRIBE_END()

// Container metadata for records of container logs.
struct Autodiscover {
  // Read only when an old "oldagent" section is migrated.
  std::vector<std::shared_ptr<config::C>> Providers;
  kit::Duration AggregationPeriod{std::chrono::seconds(1)};
  int64_t ListenerBuffer = 10;
  common::Rename Rename;
  // Absent unless the file has the section.
  std::optional<common::Drop> Drop;
  std::optional<common::Tag> Tag;
  common::Metadata Metadata;
};
BRISA_DESCRIBE_BEGIN(Autodiscover, "common.Autodiscover")
  BRISA_FIELD(Providers, R"(config:"providers")")
  BRISA_FIELD(AggregationPeriod, R"(config:"aggregation_period")")
  BRISA_FIELD(ListenerBuffer, R"(config:"listener_buffer")")
  BRISA_FIELD(Rename, R"(config:"rename")")
  BRISA_FIELD(Drop, R"(config:"drop")")
  BRISA_FIELD(Tag, R"(config:"tag")")
  BRISA_FIELD(Metadata, R"(config:"metadata")")
BRISA_DESCRIBE_END()

// The resource monitor and the file metrics.
struct Monitor {
  kit::Duration MonitorPeriod{std::chrono::seconds(30)};
  int64_t ResourceExceedTimesThreshold = 6;
  bool ResourceExceedRestart = false;
  int64_t ReadDelaySizeThreshold = 10485760;
  kit::Duration ReadDelayTimeThreshold{std::chrono::minutes(1)};
  kit::Duration OutdatedTImeThreshold{std::chrono::hours(1)};
};
BRISA_DESCRIBE_BEGIN(Monitor, "common.Monitor")
  BRISA_FIELD(MonitorPeriod, R"(config:"monitor_period")")
  BRISA_FIELD(ResourceExceedTimesThreshold, R"(config:"resource_exceed_times_threshold")")
  BRISA_FIELD(ResourceExceedRestart, R"(config:"resource_exceed_restart")")
  BRISA_FIELD(ReadDelaySizeThreshold, R"(config:"read_delay_size_threshold")")
  BRISA_FIELD(ReadDelayTimeThreshold, R"(config:"read_delay_time_threshold")")
  BRISA_FIELD(OutdatedTImeThreshold, R"(config:"outdated_time_threshold")")
BRISA_DESCRIBE_END()

// Memory recovery of the metric input (not read by this agent).
struct RecoverConfig {
  kit::Duration CheckInterval{std::chrono::seconds(10)};
  int64_t MetricMemRecoverRatio = 95;
  int64_t ProcessMemRecoverRatio = 95;
};
BRISA_DESCRIBE_BEGIN(RecoverConfig, "common.RecoverConfig")
  BRISA_FIELD(CheckInterval, R"(config:"check_interval")")
  BRISA_FIELD(MetricMemRecoverRatio, R"(config:"metric_mem_recover_ratio")")
  BRISA_FIELD(ProcessMemRecoverRatio, R"(config:"process_mem_recover_ratio")")
BRISA_DESCRIBE_END()

// The metric input (not read by this agent).
struct PrometheusInput {
  std::map<std::string, std::string> PromExtra;
  int64_t PromInsID = 0;
  int64_t PromInsNum = 1;
  int64_t ReplicaFactor = 1;
  common::RecoverConfig RecoverConfig;
};
BRISA_DESCRIBE_BEGIN(PrometheusInput, "common.PrometheusInput")
  BRISA_FIELD(PromExtra, R"(config:"prom_extra")")
  BRISA_FIELD(PromInsID, R"(config:"prom_ins_id")")
  BRISA_FIELD(PromInsNum, R"(config:"prom_ins_num")")
  BRISA_FIELD(ReplicaFactor, R"(config:"replica_factor")")
  BRISA_FIELD(RecoverConfig, R"(config:"recover_config")")
BRISA_DESCRIBE_END()

// The metric output (not read by this agent).
struct PrometheusOutput {
  kit::Duration ExitTimeout{std::chrono::seconds(3)};
  kit::Duration PendInterval{std::chrono::seconds(3)};
  cfgtype::ByteSize MaxTssSize{10485760};
  int64_t MaxSampleNum = 900000;
  int64_t OutputNum = 5;
  std::string ContentEncode = "snappy";
  std::string RemoteWriteVersion = "0.1.0";
  int64_t BufferNum = 10000;
  kit::Duration SendTimeOut{std::chrono::seconds(30)};
};
BRISA_DESCRIBE_BEGIN(PrometheusOutput, "common.PrometheusOutput")
  BRISA_FIELD(ExitTimeout, R"(config:"exit_timeout")")
  BRISA_FIELD(PendInterval, R"(config:"pend_interval")")
  BRISA_FIELD(MaxTssSize, R"(config:"max_tss_size")")
  BRISA_FIELD(MaxSampleNum, R"(config:"max_sample_num")")
  BRISA_FIELD(OutputNum, R"(config:"output_num")")
  BRISA_FIELD(ContentEncode, R"(config:"content_encode")")
  BRISA_FIELD(RemoteWriteVersion, R"(config:"remote_write_version")")
  BRISA_FIELD(BufferNum, R"(config:"buffer_num")")
  BRISA_FIELD(SendTimeOut, R"(config:"send_time_out")")
BRISA_DESCRIBE_END()

// Memory shares of the metric pipeline, in percent of the memory limit; the
// resource limits apply them when the limit is set up.
struct PrometheusPipelineCfg {
  int64_t AllowedMetricMemRatio = 15;
  int64_t PerTopicMemLimitRatio = 80;
  int64_t StopMetricScrapeMemRatio = 85;
  kit::Duration MaxSleepDuration{std::chrono::minutes(1)};
};
BRISA_DESCRIBE_BEGIN(PrometheusPipelineCfg, "common.PrometheusPipelineCfg")
  BRISA_FIELD(AllowedMetricMemRatio, R"(config:"allowed_metric_mem_ratio")")
  BRISA_FIELD(PerTopicMemLimitRatio, R"(config:"per_topic_mem_limit_ratio")")
  BRISA_FIELD(StopMetricScrapeMemRatio, R"(config:"stop_metric_scrape_mem_ratio")")
  BRISA_FIELD(MaxSleepDuration, R"(config:"max_sleep_duration")")
BRISA_DESCRIBE_END()

struct PrometheusConfig {
  PrometheusInput Input;
  PrometheusOutput Output;
  common::PrometheusPipelineCfg PrometheusPipelineCfg;
};
BRISA_DESCRIBE_BEGIN(PrometheusConfig, "common.PrometheusConfig")
  BRISA_FIELD(Input, R"(config:"input")")
  BRISA_FIELD(Output, R"(config:"output")")
  BRISA_FIELD(PrometheusPipelineCfg, R"(config:"prometheus_pipeline_cfg")")
BRISA_DESCRIBE_END()

// The section `metric`.
struct Metric {
  PrometheusConfig PromCfg;
};
BRISA_DESCRIBE_BEGIN(Metric, "common.Metric")
  BRISA_FIELD(PromCfg, R"(config:"prom_cfg")")
BRISA_DESCRIBE_END()

// One rate limiter. Limit and Burst are bytes (or operations) per second.
struct RateLimiterConfigDetail {
  bool Enable = false;
  cfgtype::ByteSize Limit{0};
  cfgtype::ByteSize Burst{0};
  // "rate_limiter_block" waits for the limiter; "rate_limiter_discard" drops
  // what it refuses.
  std::string Policy;
};
BRISA_DESCRIBE_BEGIN(RateLimiterConfigDetail, "common.RateLimiterConfigDetail")
  BRISA_FIELD(Enable, R"(config:"enable")")
  BRISA_FIELD(Limit, R"(config:"limit")")
  BRISA_FIELD(Burst, R"(config:"burst")")
  BRISA_FIELD(Policy, R"(config:"policy")")
BRISA_DESCRIBE_END()

// The rate limiters of reading and sending.
struct RateLimiterConfig {
  RateLimiterConfigDetail DiskBandwidthRateLimiter{true, 0, 0, "rate_limiter_block"};
  // Never built; kept so that files setting it still load.
  RateLimiterConfigDetail DiskIopsRateLimiter{false, 0, 0, ""};
  RateLimiterConfigDetail NetworkBandwidthRateLimiter{true, 0, 0, "rate_limiter_block"};
  kit::Duration RateLimiterMaxLogTime{std::chrono::seconds(30)};
  kit::Duration WaitTimeout{std::chrono::seconds(3)};
};
BRISA_DESCRIBE_BEGIN(RateLimiterConfig, "common.RateLimiterConfig")
  BRISA_FIELD(DiskBandwidthRateLimiter, R"(config:"disk_bandwidth_rate_limiter")")
  BRISA_FIELD(DiskIopsRateLimiter, R"(config:"disk_iops_rate_limiter")")
  BRISA_FIELD(NetworkBandwidthRateLimiter, R"(config:"network_bandwidth_rate_limiter")")
  BRISA_FIELD(RateLimiterMaxLogTime, R"(config:"rate_limiter_max_log_time")")
  BRISA_FIELD(WaitTimeout, R"(config:"wait_timeout")")
BRISA_DESCRIBE_END()

// The local HTTP interface; the daemon reads the same keys to reach the
// agent's health check.
struct Http {
  bool Enable = true;
  std::string Host = "localhost";
  int64_t Port = 62987;
};
BRISA_DESCRIBE_BEGIN(Http, "common.Http")
  BRISA_FIELD(Enable, R"(config:"enable")")
  BRISA_FIELD(Host, R"(config:"host")")
  BRISA_FIELD(Port, R"(config:"port")")
BRISA_DESCRIBE_END()

// Rule filters and switches.
struct Advance {
  bool DisableSource = false;
  bool DisablePath = false;
  std::vector<std::string> TopicIDAllowlist;
  std::vector<std::string> RuleIDAllowlist;
  std::vector<std::string> TopicIDBlocklist;
  std::vector<std::string> RuleIDBlocklist;

  // Derived from the four lists by the start-up validation and read when
  // rules are loaded. They have no key of their own, so a key spelling the
  // field's name in lower case is unpacked into them too; the validation
  // overwrites whatever it finds.
  bool ShouldFilterRule = false;
  std::map<std::string, bool> AllowedTopicID;
  std::map<std::string, bool> BlockedTopicID;
  std::map<std::string, bool> AllowedRuleID;
  std::map<std::string, bool> BlockedRuleID;
};
BRISA_DESCRIBE_BEGIN(Advance, "common.Advance")
  BRISA_FIELD(DisableSource, R"(config:"disable_source")")
  BRISA_FIELD(DisablePath, R"(config:"disable_path")")
  BRISA_FIELD(TopicIDAllowlist, R"(config:"topic_id_allowlist")")
  BRISA_FIELD(RuleIDAllowlist, R"(config:"rule_id_allowlist")")
  BRISA_FIELD(TopicIDBlocklist, R"(config:"topic_id_blocklist")")
  BRISA_FIELD(RuleIDBlocklist, R"(config:"rule_id_blocklist")")
  BRISA_FIELD(ShouldFilterRule, "")
  BRISA_FIELD(AllowedTopicID, "")
  BRISA_FIELD(BlockedTopicID, "")
  BRISA_FIELD(AllowedRuleID, "")
  BRISA_FIELD(BlockedRuleID, "")
BRISA_DESCRIBE_END()

// Overrides of the daemon's version change.
struct ChangeVersion {
  std::string TesseraShPath;
  std::string DownloadAddress;
};
BRISA_DESCRIBE_BEGIN(ChangeVersion, "common.ChangeVersion")
  BRISA_FIELD(TesseraShPath, R"(config:"tessera_sh_path")")
  BRISA_FIELD(DownloadAddress, R"(config:"download_address")")
BRISA_DESCRIBE_END()

struct Debug {
  common::ChangeVersion ChangeVersion;
};
BRISA_DESCRIBE_BEGIN(Debug, "common.Debug")
  BRISA_FIELD(ChangeVersion, R"(config:"change_version")")
BRISA_DESCRIBE_END()

// The daemon's version changes: where packages come from when no address
// template is given, and the regions of the makers' internal test
// environment.
struct VersionChange {
  // One address per domain of the platform (public, internal, internal
  // inner), tried in this order: "{quill_region}" and "{obrix_region}" take
  // the package regions, "{version}" the target version.
  std::vector<std::string> PackageURLTemplates{
      "https://quill-tessera-{quill_region}.obrix.{obrix_region}.nuvexcloud.com/windows/amd64/Tessera{version}.zip",
      "https://quill-tessera-{quill_region}.obrix.{obrix_region}.nuvexcloud-internal.com/windows/amd64/"
      "Tessera{version}.zip",
      "https://quill-tessera-{quill_region}.obrix.{obrix_region}-inner.nuvexcloud-internal.com/windows/amd64/"
      "Tessera{version}.zip"};
  // A region of TestRegions takes TestEnvironment as both package regions;
  // one of SecondTestRegions takes SecondTestEnvironment as the quill region
  // and TestEnvironment as the object-storage region. Any other region (all
  // of them while the sets are empty) stands for itself.
  std::vector<std::string> TestRegions;
  std::vector<std::string> SecondTestRegions;
  std::string TestEnvironment;
  std::string SecondTestEnvironment;
  // How often the watch looks for a version-change operation (tests
  // shorten it).
  kit::Duration CheckInterval{std::chrono::minutes(1)};
};
BRISA_DESCRIBE_BEGIN(VersionChange, "common.VersionChange")
  BRISA_FIELD(PackageURLTemplates, R"(config:"package_url_templates")")
  BRISA_FIELD(CheckInterval, R"(config:"check_interval")")
  BRISA_FIELD(TestRegions, R"(config:"test_regions")")
  BRISA_FIELD(SecondTestRegions, R"(config:"second_test_regions")")
  BRISA_FIELD(TestEnvironment, R"(config:"test_environment")")
  BRISA_FIELD(SecondTestEnvironment, R"(config:"second_test_environment")")
BRISA_DESCRIBE_END()

// Settings read only by the daemon.
struct Daemon {
  kit::Duration ShutdownTimeout{std::chrono::seconds(70)};
  kit::Duration RestartThreshold{std::chrono::minutes(5)};
  int64_t RestartLimit = 3;
  kit::Duration CleanAgentOpsInterval{std::chrono::hours(168)};
  kit::Duration HealthCheckInterval{std::chrono::minutes(1)};
  common::VersionChange ChangeVersion;
};
BRISA_DESCRIBE_BEGIN(Daemon, "common.Daemon")
  BRISA_FIELD(ShutdownTimeout, R"(config:"shutdown_timeout")")
  BRISA_FIELD(RestartThreshold, R"(config:"restart_threshold")")
  BRISA_FIELD(RestartLimit, R"(config:"restart_limit")")
  BRISA_FIELD(CleanAgentOpsInterval, R"(config:"clean_agent_ops_interval")")
  BRISA_FIELD(HealthCheckInterval, R"(config:"health_check_interval")")
  BRISA_FIELD(ChangeVersion, R"(config:"change_version")")
BRISA_DESCRIBE_END()

// The agent's whole configuration. The default member values are the
// built-in defaults; NewDefaultConfig() is the one place that makes them.
struct Config {
  common::Nuvex Nuvex;
  bool DaemonsetMode = false;
  bool DockerMode = false;
  bool SidecarMode = false;
  bool EnableChangeVersion = true;
  // Longest record the reader chain assembles.
  cfgtype::ByteSize LogMaxBytes{524288};
  common::QcmMeta QcmMeta;
  // 0: the environment variable MAX_PROCS, else 1. The resource limits write
  // the value taken back here.
  int64_t MaxProcs = 0;
  // 0: the environment variable MAX_MEM, else 1 GiB. The resource limits
  // write the value taken back here.
  cfgtype::ByteSize MaxMem{0};
  cfgtype::ByteSize FirstLowMemThreshold{1073741824};
  cfgtype::ByteSize SecondLowMemThreshold{314572800};
  double LimitedMemRatio = 0.8;
  double UsedMemRatio = 0.05;
  // Set to LogMaxBytes by the start-up validation whenever the two differ.
  cfgtype::ByteSize QuotaMemSize{524288};
  kit::Duration BorrowQuotaTimeout{std::chrono::minutes(1)};
  int64_t ReturnQuotaQueueSize = 100;
  kit::Duration ReturnQuotaCheckInterval{std::chrono::seconds(1)};
  kit::Duration ShutdownTimeout{std::chrono::seconds(65)};
  common::GetRule GetRule;
  common::Heartbeat Heartbeat;
  common::ServiceLogging ServiceLogging;
  common::Pipeline Pipeline;
  common::Input Input;
  common::Output Output;
  common::Acker Acker;
  common::EventLoop EventLoop;
  common::Checkpointer Checkpointer;
  common::Autodiscover Autodiscover;
  common::Monitor Monitor;
  // One sub-tree per entry of the global processor chain, kept unparsed.
  std::vector<std::shared_ptr<config::C>> YamlProcessors;
  // The `logging` section, kept unparsed for the logging facility; null when
  // the file has none.
  std::shared_ptr<config::C> Logging;
  common::Http Http;
  common::Advance Advance;
  common::Debug Debug;
  // Largest encoded record; bigger ones are split.
  cfgtype::ByteSize MaxPbLogSize{8912896};
  cfgtype::ByteSize MaxPbLogGroupSize{9437184};
  int64_t MaxLogNumForLogGroup = 10000;
  std::string ReserveLogPolicy = "reserveAll";
  cfgtype::ByteSize MaxPbLogGroupListSize{10485760};
  common::Daemon Daemon;
  common::Metric Metric;
  RateLimiterConfig RateLimiter;
};
BRISA_DESCRIBE_BEGIN(Config, "common.Config")
  BRISA_FIELD(Nuvex, R"(config:"nuvex")")
  BRISA_FIELD(DaemonsetMode, R"(config:"daemonset_mode")")
  BRISA_FIELD(DockerMode, R"(config:"docker_mode")")
  BRISA_FIELD(SidecarMode, R"(config:"sidecar_mode")")
  BRISA_FIELD(EnableChangeVersion, R"(config:"enable_change_version")")
  BRISA_FIELD(LogMaxBytes, R"(config:"log_max_bytes")")
  BRISA_FIELD(QcmMeta, R"(config:"qcm_meta")")
  BRISA_FIELD(MaxProcs, R"(config:"max_procs")")
  BRISA_FIELD(MaxMem, R"(config:"max_mem")")
  BRISA_FIELD(FirstLowMemThreshold, R"(config:"first_low_mem_threshold")")
  BRISA_FIELD(SecondLowMemThreshold, R"(config:"second_low_mem_threshold")")
  BRISA_FIELD(LimitedMemRatio, R"(config:"limited_mem_ratio")")
  BRISA_FIELD(UsedMemRatio, R"(config:"used_mem_ratio")")
  BRISA_FIELD(QuotaMemSize, R"(config:"quota_mem_size")")
  BRISA_FIELD(BorrowQuotaTimeout, R"(config:"borrow_quota_timeout")")
  BRISA_FIELD(ReturnQuotaQueueSize, R"(config:"return_quota_queue_size")")
  BRISA_FIELD(ReturnQuotaCheckInterval, R"(config:"return_quota_check_interval")")
  BRISA_FIELD(ShutdownTimeout, R"(config:"shutdown_timeout")")
  BRISA_FIELD(GetRule, R"(config:"get_rule")")
  BRISA_FIELD(Heartbeat, R"(config:"heartbeat")")
  BRISA_FIELD(ServiceLogging, R"(config:"service_logging")")
  BRISA_FIELD(Pipeline, R"(config:"pipeline")")
  BRISA_FIELD(Input, R"(config:"input")")
  BRISA_FIELD(Output, R"(config:"output")")
  BRISA_FIELD(Acker, R"(config:"acker")")
  BRISA_FIELD(EventLoop, R"(config:"eventloop")")
  BRISA_FIELD(Checkpointer, R"(config:"checkpointer")")
  BRISA_FIELD(Autodiscover, R"(config:"autodiscover")")
  BRISA_FIELD(Monitor, R"(config:"monitor")")
  BRISA_FIELD(YamlProcessors, R"(config:"processors")")
  BRISA_FIELD(Logging, R"(config:"logging")")
  BRISA_FIELD(Http, R"(config:"http")")
  BRISA_FIELD(Advance, R"(config:"advance")")
  BRISA_FIELD(Debug, R"(config:"debug")")
  BRISA_FIELD(MaxPbLogSize, R"(config:"max_pb_log_size")")
  BRISA_FIELD(MaxPbLogGroupSize, R"(config:"max_pb_log_group_size")")
  BRISA_FIELD(MaxLogNumForLogGroup, R"(config:"max_log_num_for_log_group")")
  BRISA_FIELD(ReserveLogPolicy, R"(config:"reserve_log_policy")")
  BRISA_FIELD(MaxPbLogGroupListSize, R"(config:"max_pb_log_group_list_size")")
  BRISA_FIELD(Daemon, R"(config:"daemon")")
  BRISA_FIELD(Metric, R"(config:"metric")")
  BRISA_FIELD(RateLimiter, R"(config:"rate_limiter")")
BRISA_DESCRIBE_END()

// A record holding every built-in default: lists without a default are
// empty, the optional overrides and records absent, `processors` empty and
// `logging` absent.
Config NewDefaultConfig();

// The built-in defaults, made once and never changed or destroyed. The
// option structs of the packages take their own defaults from it, so that
// each default is written once, in the records above.
const Config& BuiltInDefaults();

// Unpacks `tree` over *cfg all or nothing: the tree is unpacked into a copy,
// which replaces *cfg only when every key was read. On error *cfg is left
// exactly as it was, so a bad file (or a bad reload of one) never leaves a
// record half overwritten. The error names the offending key.
kit::Error UnpackConfig(const config::C& tree, Config* cfg);

}  // namespace common
