// The end-to-end harness: the real `tessera` program, started as a child
// process with a scratch home and a generated configuration, against the
// loopback stand-in of the log service, which serves one rule collecting
// the files of a scratch log directory.
//
//   e2e::Harness h({.agent_binary = TESSERA_AGENT_BINARY});
//   ASSERT_FALSE(h.StartAgent());             // waits for readiness
//   e2e::Writer w(h.LogPath("app.log"), "a");  // fixed-length, numbered lines
//   w.Write(1000);
//   ASSERT_TRUE(h.WaitForLines({{"a", 1000}}, e2e::kWait));
//   e2e::Tally t = h.Count({{"a", 1000}});      // missing, duplicates, order
//
// Every line the tests write is "w=<writer> n=<8-digit number> " padded with
// 'x' to a fixed length, so a received record names the line it carries
// whatever file (rotated or not) it was read from. The harness records
// every record of every accepted put_logs body, in arrival order, as the
// stand-in hands them over; waits are on that record, never on the clock.
//
// Thread safety: the test's thread only; the stand-in's threads report
// arrivals through an internal lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "tests/standin/standin.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace e2e {

// How long a test waits for something the agent should do soon.
inline constexpr std::chrono::milliseconds kWait{std::chrono::seconds(90)};

// The tenant's keys, which the stand-in checks every signature with.
inline constexpr const char* kAccessKeyID = "e2e-access-key";
inline constexpr const char* kSecretAccessKey = "e2e-secret-key";
inline constexpr const char* kRegion = "e2e-region";
inline constexpr const char* kTopicID = "e2e-topic";
inline constexpr const char* kRuleID = "e2e-rule";
// The record key that carries a collected line.
inline constexpr std::string_view kContentKey = "__content__";

// One written line, as identified by its content.
struct LineId {
  std::string writer;
  int64_t seq = 0;
  bool operator<(const LineId& o) const { return writer != o.writer ? writer < o.writer : seq < o.seq; }
  bool operator==(const LineId& o) const = default;
};

// "w=<writer> n=<seq> xxx…" of exactly `length` bytes (at least the
// identifying part), without the line feed.
std::string MakeLine(std::string_view writer, int64_t seq, size_t length);
// The line a record's content names; nullopt for anything else.
std::optional<LineId> ParseLine(std::string_view content);

// Appends numbered lines of one writer to a file, through one descriptor
// opened with O_APPEND, so a rename leaves it writing to the renamed file.
class Writer {
 public:
  Writer(std::string path, std::string writer, size_t line_length = 100);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the next n lines (each with its line feed) in one write, after
  // `before` (text of the test's own, such as a file's fixed header).
  void Write(int64_t n, std::string_view before = {});
  // Reopens the path (after a rename moved the old file away).
  void Reopen();
  int64_t next() const { return next_; }
  size_t line_bytes() const { return length_ + 1; }
  const std::string& name() const { return writer_; }

 private:
  std::string path_, writer_;
  size_t length_;
  int fd_ = -1;
  int64_t next_ = 0;
};

// What arrived of what was written.
struct Tally {
  int64_t received = 0;    // records that name a written line
  int64_t missing = 0;     // written lines that never arrived
  int64_t duplicates = 0;  // arrivals beyond the first of a line
  int64_t unknown = 0;     // records naming no written line
  // Per writer, whether the first arrivals came in writing order (each
  // body's records, bodies in arrival order).
  bool in_order = true;
  // The first few missing lines, for the failure message.
  std::vector<LineId> first_missing;
  std::string Summary() const;
};

struct Options {
  std::string agent_binary;
  // The rule's path pattern, below the log directory.
  std::string glob = "*.log";
  // Output workers of the topic pipeline (the agent's default is 5).
  int worker_num = 5;
  std::string commit_frequency = "1s";
  // `output.close_timeout`; empty: the agent's default.
  std::string close_timeout;
  // Short waits at the end of a file and short group and batch ages, so
  // appended lines go out at once (off: the agent's defaults).
  bool quick = true;
  // Rules fetched every second, heartbeats and service logs every 5 s and
  // a scan every 200 ms (the first two periods as set below), so the tests
  // see them soon (off: the agent's defaults).
  bool quick_services = true;
  // The rule and heartbeat periods of quick_services.
  std::string get_rule_period = "1s";
  std::string heartbeat_period = "5s";
  // The tenant keys of the `output.quill` section, each line indented by
  // four blanks; empty: the one static tenant of kAccessKeyID in kRegion at
  // the stand-in.
  std::string tenants;
  // More top-level YAML sections, appended to the configuration as written
  // (must not repeat the sections the harness writes: output, http,
  // get_rule, heartbeat, service_logging, checkpointer, input, eventloop).
  std::string extra_config;
  // Port of the agent's local HTTP interface on 127.0.0.1; 0: off.
  int http_port = 0;
  // Keep each request's body and decoded records in the stand-in (off for
  // benchmarks).
  bool keep_bodies = true;
  // Decode and record every record's line (off for benchmarks, which
  // count records and bytes only).
  bool record_lines = true;
};

class Harness {
 public:
  explicit Harness(Options options);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  standin::LogService& service() { return *service_; }
  const std::string& log_dir() const { return log_dir_; }
  std::string LogPath(std::string_view name) const { return log_dir_ + "/" + std::string(name); }
  const std::string& home() const { return home_; }
  const std::string& config_path() const { return config_path_; }
  std::string DatabasePath() const { return home_ + "/data/tessera.db"; }

  // Replaces the tenant keys (Options::tenants), which may name the
  // stand-in's address, and writes the configuration again; takes effect
  // at the next StartAgent.
  void SetTenants(std::string tenants);

  // Starts the agent and waits until it signals readiness (or ends). The
  // child runs under `file_size_limit` when given.
  kit::Error StartAgent(std::optional<uint64_t> file_size_limit = std::nullopt);
  testsupport::ChildProcess* agent() { return agent_.get(); }
  // SIGTERM and the exit status; nullopt when it did not end in time.
  std::optional<int> StopAgent(std::chrono::milliseconds timeout = kWait);
  // SIGKILL, reaped.
  void KillAgent();
  // The agent's own log files, in name order, concatenated, then the
  // standard error of its last run.
  std::string AgentLogs() const;

  // Waits until every line 0..n-1 of each writer has arrived at least once.
  bool WaitForLines(const std::map<std::string, int64_t>& want, std::chrono::milliseconds timeout);
  // Waits until at least n records arrived in total.
  bool WaitForRecords(int64_t n, std::chrono::milliseconds timeout);
  Tally Count(const std::map<std::string, int64_t>& want) const;
  // The lines received so far, in arrival order.
  std::vector<LineId> Received() const;
  // When the stand-in first accepted each line received so far (steady
  // clock of this process), for latency measurements.
  std::map<LineId, std::chrono::steady_clock::time_point> FirstArrivals() const;
  int64_t RecordCount() const;
  int64_t ContentBytes() const;

  // The read offsets flushed into the checkpoint database, by file path.
  std::map<std::string, int64_t> CheckpointOffsets() const;
  // Waits until the offset flushed for `path` is at least `offset`,
  // re-reading the database whenever a file of its directory changes.
  bool WaitForCheckpoint(const std::string& path, int64_t offset, std::chrono::milliseconds timeout) const;

 private:
  void OnPutLogs(const standin::PutLogsArrival& p);
  void WriteConfiguration();

  Options opts_;
  testsupport::TempDir dir_;
  std::string log_dir_, home_, config_path_;
  std::unique_ptr<standin::LogService> service_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
  int runs_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LineId> received_;
  struct Seen {
    int arrivals = 0;
    std::chrono::steady_clock::time_point first;  // when the stand-in accepted it first
  };
  std::map<LineId, Seen> seen_;
  int64_t records_ = 0;
  int64_t content_bytes_ = 0;
};

// The rule the stand-in serves: collect `glob` below `dir` into kTopicID.
std::string RuleAnswer(const std::string& dir, const std::string& glob);

// `n` answers of a service that is down for now (503 "ServiceUnavailable"),
// for a scripted outage.
std::vector<standin::Scripted> Unavailable(size_t n);

}  // namespace e2e
