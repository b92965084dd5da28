// The agent metrics created when the process starts, and their handles.
//
// TESSERA_AGENT_METRICS(X) lists every one as X(Handle, "name", Kind). The
// names are sent to the log service exactly as written here, odd digits
// ("borrow_quota_timeout56") and capitals ("tessera.metric_Mem_used")
// included.
//
// Each entry is created, untagged, in metric::GlobalAgentMetricSet during
// static initialisation (no static initialiser elsewhere counts), and is
// reachable through a process-wide handle of the same name
// (metric::SplitLogCnt, metric::TesseraCpu, ...). A handle is a copy of the
// registry's record and shares its value cell, so updating it costs one
// atomic operation:
//
//   metric::AbandonLogContentCnt.Add(1);
//   metric::TesseraHarvesterNum.Store(n);
//   metric::PutLogsRawBytes.WithTags({{"topic_id", topic}}).Add(bytes);
//
// Handles are never reassigned and never destroyed (they stay usable while
// the process exits); any thread may use them at any time.
#pragma once

#include "basis/metric/agent_metric.h"

// clang-format off
#define TESSERA_AGENT_METRICS(X) \
  /* Process resources, sampled by the resource monitor. */ \
  X(TesseraCpu, "tessera.cpu", Gauge) \
  X(TesseraMem, "tessera.mem", Gauge) \
  X(TesseraOpenFds, "tessera.open_fds", Gauge) \
  X(TesseraDiskIops, "tessera.disk_iops", Gauge) \
  X(TesseraDiskReadBytes, "tessera.disk_read_bytes", Gauge) \
  X(TesseraDiskWriteBytes, "tessera.disk_write_bytes", Gauge) \
  X(TesseraNetIops, "tessera.net_iops", Gauge) \
  X(TesseraNetReadBytes, "tessera.net_read_bytes", Gauge) \
  X(TesseraNetWriteBytes, "tessera.net_write_bytes", Gauge) \
  X(TesseraCpuLoad, "tessera.cpu_load", Gauge) \
  X(TesseraMemLoad, "tessera.mem_load", Gauge) \
  X(TesseraCurrGoroutine, "tessera.curr_goroutine", Gauge) \
  X(TesseraProcessMemUsed, "tessera.process_mem_used", Gauge) \
  X(TesseraResourceExceed, "tessera.resource_exceed", Counter) \
  /* CPU and memory limits, set by the resource limits. */ \
  X(TesseraConfigCpu, "tessera.config_cpu", Gauge) \
  X(TesseraConfigMem, "tessera.config_mem", Gauge) \
  X(TesseraMetricAllowedMaxBytes, "tessera.metric_allowed_max_bytes", Gauge) \
  X(TesseraMetricAllowedPerTopic, "tessera.metric_allowed_per_topic", Gauge) \
  X(TesseraMetricProcessAllowedMaxBytes, "tessera.metric_process_allowed_max_bytes", Gauge) \
  /* Life cycle, set once at start-up: the counter of this kind of start is 1. */ \
  X(TesseraInstalled, "tessera.installed", Counter) \
  X(TesseraUpgraded, "tessera.upgraded", Counter) \
  X(TesseraRestarted, "tessera.restarted", Counter) \
  X(TesseraDowngraded, "tessera.downgraded", Counter) \
  X(TesseraStartTimestamp, "tessera.start_timestamp", Gauge) \
  /* Modes and tenancy: 1 when on. */ \
  X(TesseraDaemonsetMode, "tessera.daemonset_mode", Gauge) \
  X(TesseraSidecarMode, "tessera.sidecar_mode", Gauge) \
  X(TesseraNuvexQkc, "tessera.nuvex_qkc", Gauge) \
  X(TesseraNuvexQxi, "tessera.nuvex_qxi", Gauge) \
  X(TesseraNuvexQcm, "tessera.nuvex_qcm", Gauge) \
  X(TesseraNewMultiTenant, "tessera.new_multi_tenant", Gauge) \
  X(TesseraOldMultiTenant, "tessera.old_multi_tenant", Gauge) \
  X(TesseraQuotaMemSizeWarn, "tessera.quota_mem_size_warn", Gauge) \
  /* Collection size. */ \
  X(TesseraHarvesterNum, "tessera.harvester_num", Gauge) \
  X(TesseraPipelineNum, "tessera.pipeline_num", Gauge) \
  X(TesseraRuleNum, "tessera.rule_num", Gauge) \
  /* Memory quota. */ \
  X(TesseraReturnedQuota, "tessera.returned_quota", Gauge) \
  X(TesseraBorrowedQuota, "tessera.borrowed_quota", Gauge) \
  X(TesseraCurrQuota, "tessera.curr_quota", Gauge) \
  X(QuotaStockIsLessThan0, "quota_stock_is_less_than_0", Counter) \
  X(QuotaStockIsLessThan1, "quota_stock_is_less_than_1", Counter) \
  X(QuotaStockIsOverflow, "quota_stock_is_overflow", Counter) \
  X(QuotasizeLessThanFlushsize, "quotasize_less_than_flushsize", Counter) \
  X(BorrowQuotaTimeout56, "borrow_quota_timeout56", Counter) \
  /* Lag, refreshed before each heartbeat; run-time instances tagged "topic_id" and "account_id". */ \
  X(TesseraLag, "tessera_lag", Counter) \
  X(TesseraLagV1, "tessera_lag_v1", Gauge) \
  X(TesseraReadLag, "tessera_read_lag", Gauge) \
  /* Log input. */ \
  X(LogTimestampLessThanZero, "log_timestamp_less_than_zero", Counter) \
  X(HarvestersInconsistent, "harvesters_inconsistent", Counter) \
  X(HarvesterStopsInconsistent, "harvester_stops_inconsistent", Counter) \
  X(TargetDirNotExist, "target_dir_not_exist", Counter) \
  X(TargetPathNotExist, "target_path_not_exist", Counter) \
  X(TopicPipelineNotFound, "topic_pipeline_not_found", Counter) \
  X(LenIsZeroButChecksumIsNotEmpty, "len_is_zero_but_checksum_is_not_empty", Counter) \
  X(LenIsNotZeroButChecksumIsEmpty, "len_is_not_zero_but_checksum_is_empty", Counter) \
  X(ChecksumIsEmpty, "checksum_is_empty", Counter) \
  X(LenIsZero, "len_is_zero", Counter) \
  X(LoadFileStatesTookMoreThan30Seconds, "load_file_states_took_more_than_30_seconds", Counter) \
  X(MoreThan20FilesWithTheSameNameBeingRead, "more_than_20_files_with_the_same_name_being_read", Counter) \
  X(ScanFilesTookMoreThan5Seconds, "scan_files_took_more_than_5_seconds", Counter) \
  X(ScannedFilesExceeded500000, "scanned_files_exceeded_500000", Counter) \
  X(InotifyExceededLimit, "inotify_exceeded_limit", Counter) \
  X(WatchedFileIsSymlink, "watched_file_is_symlink", Counter) \
  X(InContainerButHostFileNotStartWithHostPath, "in_container_but_host_file_not_start_with_host_path", Counter) \
  X(InContainerButKubernetesFileNotStartWithHostPath, "in_container_but_kubernetes_file_not_start_with_host_path", Counter) \
  X(HasMountButKubernetesFileNotStartWithMountHostPath, "has_mount_but_kubernetes_file_not_start_with_mount_host_path", Counter) \
  X(NotHasMountButKubernetesFileNotStartWithRootFsDir, "not_has_mount_but_kubernetes_file_not_start_with_root_fs_dir", Counter) \
  X(FileStateIsNotSame, "file_state_is_not_same", Counter) \
  X(PreviousStateNotFound, "previous_state_not_found", Counter) \
  X(HarvesterWaitTimeout, "harvester_wait_timeout", Counter) \
  X(StateShouldBeCleanupButNotFinished, "state_should_be_cleanup_but_not_finished", Counter) \
  X(StateIsSuspect, "state_is_suspect", Counter) \
  X(HarvesterAlreadyExist, "harvester_already_exist", Counter) \
  X(HarvesterNotExistInAll, "harvester_not_exist_in_all", Counter) \
  X(HarvesterAlreadyExistInAll, "harvester_already_exist_in_all", Counter) \
  X(HarvesterDuplicateBetweenHostAndContainer, "harvester_duplicate_between_host_and_container", Counter) \
  X(HarvesterMatchOtherConfig, "harvester_match_other_config", Counter) \
  X(ProduceLogGroupFail, "produce_log_group_fail", Counter) \
  X(InputStateOffsetAbnormal, "input_state_offset_abnormal", Counter) \
  X(InputStatePackageSeqAbnormal, "input_state_package_seq_abnormal", Counter) \
  X(HarvesterLimitReached, "harvester_limit_reached", Counter) \
  X(ReaderNoLineTerminatorEof, "reader_no_line_terminator_eof", Counter) \
  X(StdReadError, "std_read_error", Counter) \
  X(RecheckChecksum, "recheck_checksum", Counter) \
  X(WatchMaxDuration, "watch_max_duration", Counter) \
  X(ReadLogFailed, "read_log_failed", Counter) \
  X(ReadNoSuchFile, "read_no_such_file", Counter) \
  X(SplitLogGroupCnt, "split_log_group_cnt", Counter) \
  /* Records and groups. */ \
  X(SplitLogCnt, "split_log_cnt", Counter) \
  X(AbandonLogCnt, "abandon_log_cnt", Counter) \
  X(AbandonLogContentCnt, "abandon_log_content_cnt", Counter) \
  /* Event loop, output and acknowledgement; "put_logs_raw_bytes" also tagged "topic_id". */ \
  X(EventloopBufferFull, "eventloop_buffer_full", Counter) \
  X(SendLogGroupListTookMoreThan1Minute56, "send_log_group_list_took_more_than_1_minute56", Counter) \
  X(MarshalLogGroupListFail, "marshal_log_group_list_fail", Counter) \
  X(CompressLogGroupListFail, "compress_log_group_list_fail", Counter) \
  X(DropSplitLogGroupList, "drop_split_log_group_list", Counter) \
  X(SplitLogGroupList, "split_log_group_list", Counter) \
  X(MarshalSplitLogGroupListFail, "marshal_split_log_group_list_fail", Counter) \
  X(CompressSplitLogGroupListFail, "compress_split_log_group_list_fail", Counter) \
  X(SplitLogGroupListCnt, "split_log_group_list_cnt", Counter) \
  X(DropAckedState, "drop_acked_state", Counter) \
  X(PutLogsRawBytes, "put_logs_raw_bytes", Counter) \
  /* Reloader. */ \
  X(NewTopicPipelineFail, "new_topic_pipeline_fail", Counter) \
  X(ContainerIdIsEmpty, "container_id_is_empty", Counter) \
  X(UnknownContainerAction, "unknown_container_action", Counter) \
  X(HashPipelineConfigFail, "hash_pipeline_config_fail", Counter) \
  /* One-time import of an older registry. */ \
  X(LogJsonFileOpenFail, "log_json_file_open_fail", Counter) \
  X(LogJsonFileDecodeLogactionFail, "log_json_file_decode_logaction_fail", Counter) \
  X(LogJsonFileDecodeOpFail, "log_json_file_decode_op_fail", Counter) \
  X(LogJsonFileUnknownOp, "log_json_file_unknown_op", Counter) \
  X(TxidJsonFileGlobFail, "txid_json_file_glob_fail", Counter) \
  X(TxidJsonFileLstatFail, "txid_json_file_lstat_fail", Counter) \
  X(TxidJsonFileIsNotRegular, "txid_json_file_is_not_regular", Counter) \
  X(TxidJsonFileParseUintFail, "txid_json_file_parse_uint_fail", Counter) \
  X(TxidJsonFileOpenFail, "txid_json_file_open_fail", Counter) \
  X(TxidJsonFileDecodeValuesFail, "txid_json_file_decode_values_fail", Counter) \
  X(TxidJsonFileKeyNotExists, "txid_json_file_key_not_exists", Counter) \
  X(TxidJsonFileKeyNotString, "txid_json_file_key_not_string", Counter) \
  X(InvalidTxidSequenceNumber, "invalid_txid_sequence_number", Counter) \
  X(MigrateKeyNotHasPrefix, "migrate_key_not_has_prefix", Counter) \
  X(MigrateConvertFail, "migrate_convert_fail", Counter) \
  X(MigrateCommitDbFail, "migrate_commit_db_fail", Counter) \
  /* Checkpoint store. */ \
  X(CheckpointMarshalFileStateFail, "checkpoint_marshal_file_state_fail", Counter) \
  X(CheckpointInsertFileStateFail, "checkpoint_insert_file_state_fail", Counter) \
  X(CheckpointRowsScanFail, "checkpoint_rows_scan_fail", Counter) \
  X(CheckpointUnmarshalFileStateFail, "checkpoint_unmarshal_file_state_fail", Counter) \
  X(CheckpointStateOffsetAbnormal, "checkpoint_state_offset_abnormal", Counter) \
  X(CheckpointStatePackageSeqAbnormal, "checkpoint_state_package_seq_abnormal", Counter) \
  /* Log-service client; the net_* gauges only grow ("net_write_bytes" also tagged "topic_id"). */ \
  X(GetConfigGetOldConfigFail, "get_config_get_old_config_fail", Counter) \
  X(GetConfigMarshalRequestBodyFail, "get_config_marshal_request_body_fail", Counter) \
  X(GetConfigReadResponseBodyFail, "get_config_read_response_body_fail", Counter) \
  X(GetConfigUnmarshalResponseBodyFail, "get_config_unmarshal_response_body_fail", Counter) \
  X(GetConfigPreHandleConfigFail, "get_config_pre_handle_config_fail", Counter) \
  X(GetConfigRuleDiff, "get_config_rule_diff", Counter) \
  X(HeartbeatMarshalRequestBodyFail, "heartbeat_marshal_request_body_fail", Counter) \
  X(HeartbeatReadResponseBodyFail, "heartbeat_read_response_body_fail", Counter) \
  X(HeartbeatUnmarshalResponseBodyFail, "heartbeat_unmarshal_response_body_fail", Counter) \
  X(PutLogsLogGroupListIsEmpty, "put_logs_log_group_list_is_empty", Counter) \
  X(PutLogsGetProviderFail, "put_logs_get_provider_fail", Counter) \
  X(RealRequestReadResponseBodyFail, "real_request_read_response_body_fail", Counter) \
  X(RealRequestUnmarshalResponseBodyFail, "real_request_unmarshal_response_body_fail", Counter) \
  X(TesseraDowngradeTopicEndpoint, "tessera.downgrade_topic_endpoint", Counter) \
  X(NetIoCount, "net_io_count", Gauge) \
  X(NetReadBytes, "net_read_bytes", Gauge) \
  X(NetWriteBytes, "net_write_bytes", Gauge) \
  /* Agent operation files. */ \
  X(CreateRestartOpsFileFail, "create_restart_ops_file_fail", Counter) \
  X(CreateModifyConfigOpsFileFail, "create_modify_config_ops_file_fail", Counter) \
  X(WriteModifyConfigOpsFileFail, "write_modify_config_ops_file_fail", Counter) \
  X(CreateChangeVersionOpsFileFail, "create_change_version_ops_file_fail", Counter) \
  X(WriteChangeVersionOpsFileFail, "write_change_version_ops_file_fail", Counter) \
  /* File metrics. */ \
  X(LastReadTimestampNotUpdatedForMoreThan5Minutes, "last_read_timestamp_not_updated_for_more_than_5_minutes", Counter) \
  /* Rate limiters. */ \
  X(TesseraRateLimiterForNetworkBandwidth, "tessera.rate_limiter_for_network_bandwidth", Counter) \
  X(TesseraRateLimiterForDiskBandwidth, "tessera.rate_limiter_for_disk_bandwidth", Counter) \
  X(TesseraRateLimiterForDiskIops, "tessera.rate_limiter_for_disk_iops", Counter) \
  /* Created but updated by no component, so never reported. */ \
  X(ReadChecksumBytesLessThanMinFileSize, "read_checksum_bytes_less_than_min_file_size", Counter) \
  X(ForceProduceLog, "force_produce_log", Counter) \
  X(DropJournalLog, "drop_journal_log", Counter) \
  X(MakeKeyForObjectFail, "make_key_for_object_fail", Counter) \
  X(GetNonItemObjectFromWorkQueue, "get_non_item_object_from_work_queue", Counter) \
  X(GetNonStringItemKeyFromWorkQueue, "get_non_string_item_key_from_work_queue", Counter) \
  X(GetByKeyFromIndexerFail, "get_by_key_from_indexer_fail", Counter) \
  X(GetAccessorOfPodFail, "get_accessor_of_pod_fail", Counter) \
  X(GetAccessorOfJobFail, "get_accessor_of_job_fail", Counter) \
  X(GetAccessorOfReplicasetFail, "get_accessor_of_replicaset_fail", Counter) \
  X(GenRootFsDirFail, "gen_root_fs_dir_fail", Counter) \
  X(InvalidContainerMount, "invalid_container_mount", Counter) \
  X(CleanAgentOpsFilesFail, "clean_agent_ops_files_fail", Counter) \
  X(MetricReachMemLimit, "metric_reach_mem_limit", Counter) \
  X(ProcessReachMemLimit, "process_reach_mem_limit", Counter) \
  X(StopAllScraper, "stop_all_scraper", Counter) \
  X(TesseraMetricTopicPipelineNum, "tessera.metric_topic_pipeline_num", Gauge) \
  X(TesseraMetricMemUsed, "tessera.metric_Mem_used", Gauge) \
  X(TesseraMetricScraperCnt, "tessera.metric_scraper_cnt", Gauge)
// clang-format on

namespace metric {

// The number of metrics created at process start.
inline constexpr int kListedMetricCount = 172;

// Makes each list entry a declaration: X(TesseraCpu, "tessera.cpu", Gauge) becomes `extern const
// AgentMetric& TesseraCpu;`. Name and kind are ignored here; metric_list.cc expands the same list
// to create the records and bind the references, so declarations and definitions cannot drift
// apart. The semicolon belongs to the macro because the list puts no separator between entries.
// Const does not prevent updates: Add, Swap and Store are const members that write through the
// shared cell, while assigning to a handle or its fields is rejected.
#define TESSERA_DECLARE_AGENT_METRIC_(handle, name, kind) extern const AgentMetric& handle;
// Handles land in namespace metric, so each needs an identifier unused there; a repeated one fails
// to compile where metric_list.cc defines the handles. A repeated name and kind under two
// different handles does compile: GetOrCreateMetric returns the existing record the second time,
// and both handles then update one cell and are reported as one metric. The same name with another
// kind gets a separate entry. kListedMetricCount is written by hand and not derived from this
// expansion, so it must be changed together with the list.
TESSERA_AGENT_METRICS(TESSERA_DECLARE_AGENT_METRIC_)
#undef TESSERA_DECLARE_AGENT_METRIC_

}  // namespace metric
