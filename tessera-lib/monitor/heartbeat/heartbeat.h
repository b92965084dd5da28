// The heartbeat task: reports to the log service that the agent is alive,
// keeps the answers in <home>/heartbeat.result and turns an operation an
// answer carries into an operation file in the ops directory
// (<home>/data/ops), where the supervisor daemon picks it up.
//
// The ops directory holds, per operation N of the service:
//   <N>.restart          empty
//   <N>.yml              the new configuration text, byte for byte
//   <N>.change_version   the target version text, byte for byte
// and beside each the daemon's (or, for a change of version, the
// installer's) result, <name>.success or <name>.fail (the error text),
// which the next heartbeat reports back (data::HeartbeatResponse::
// GetAgentOpsResult).
//
// heartbeat.result and the operation files are readable by the agent's user
// only (mode 0600): a pushed configuration carries credentials.
//
// An operation file appears whole (written to a temporary file and renamed)
// and is written once: while it or one of its result files exists it is
// left alone, since the daemon may be reading it. At most one operation file
// is written per heartbeat; an operation whose file is already there does
// not hold back the next tenant's. The agent never deletes anything in the
// ops directory; the daemon cleans it.
//
//   auto hb = heartbeat::NewHeartbeat(home, home + "/data/ops");
//   (*hb)->Start();   // one heartbeat at once, then one per period
//   ...
//   (*hb)->Stop();    // ends the requests in flight, then the task
//
// Each heartbeat asks every tenant at once and waits for the answers at
// most one period; a tenant that has not answered by then is abnormal for
// that heartbeat and its request stays open (quillapi::HeartbeatRequests),
// without a second one to it, until it answers or the stop ends it.
//
// Thread safety: Start and Stop are called once each, from one thread.
// DoHeartbeat runs on the heartbeat task (tests call it directly while no
// task runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "basis/logp/logger.h"
#include "platform/osenv/env.h"
#include "common/config.h"
#include "common/credentials/provider_map.h"
#include "common/data/heartbeat.h"
#include "common/quillapi/heartbeat.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "monitor/metric/account_status.h"
#include "monitor/periodic/periodic.h"

namespace heartbeat {

struct Options {
  // The agent's `heartbeat.period`.
  kit::Duration period = common::BuiltInDefaults().Heartbeat.Period;
  // Must outlive the heartbeat.
  kit::Clock* clock = &kit::SystemClock();
  // The result file and the agent_ops directory; required.
  osenv::Env* env = nullptr;
  // The metrics sent with each heartbeat; null: the agent metrics
  // (metric::HeartbeatMetrics over `status`).
  std::function<quillapi::MetricsObject()> metrics;
  // The agent's `monitor` section: the read-delay thresholds of the files
  // whose lags the agent metrics carry.
  common::Monitor monitor = common::BuiltInDefaults().Monitor;
  // The status records whose files' lags the agent metrics carry; required
  // when `metrics` is null, and must outlive the heartbeat.
  const metric::StatusMetricsV2* status = nullptr;
  // The tenants, asked at each heartbeat; null: none.
  std::function<credentials::WrapperMap()> tenants;
  // The heartbeat registry (GlobalHeartbeatResult) each heartbeat replaces
  // the answers of and writes the result file and operations from;
  // required, and must outlive the heartbeat.
  data::HeartbeatRegistry* results = nullptr;
  // The log-service client the requests go through; required, and must
  // outlive the heartbeat.
  quillapi::Client* client = nullptr;
  // The agent's stop: ends every request (Stop ends them too).
  kit::Context stop;
};

class Heartbeat {
 public:
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat();

  void Start();
  // Ends the requests in flight and then the task (the heartbeat in
  // progress finishes with the requests it has); later calls do nothing.
  void Stop();

  // One heartbeat: the requests (waiting at most one period for the
  // answers), heartbeat.result and at most one operation file.
  void DoHeartbeat();

  const std::string& heartbeat_result_path() const { return heartbeat_result_path_; }

 private:
  friend kit::Result<std::unique_ptr<Heartbeat>> NewHeartbeat(const std::string& home, const std::string& ops,
                                                              Options options);
  Heartbeat(const std::string& home, const std::string& ops, Options options);

  kit::Error CreateHeartbeatResult(const data::HeartbeatResult& result);
  // Writes the operation file of `answer` unless it (or a result file of
  // it) exists; `written` tells whether a file was written.
  kit::Error CreateOpsFile(const data::HeartbeatResponse& answer, int64_t version, const std::string& type,
                           bool& written);

  logp::Logger logger_;
  const std::string heartbeat_result_path_;
  const std::string ops_dir_;
  osenv::Env& env_;
  std::function<quillapi::MetricsObject()> metrics_;
  const common::Monitor monitor_;
  const metric::StatusMetricsV2* status_;
  std::function<credentials::WrapperMap()> tenants_;
  data::HeartbeatRegistry& results_;
  quillapi::Client& client_;
  const kit::Duration period_;
  quillapi::HeartbeatRequests requests_;
  periodic::Loop loop_;
};

// A heartbeat writing to <home>/heartbeat.result and the ops directory
// `ops`; sets data::AgentOpsPath to `ops`. Starts nothing; never fails.
kit::Result<std::unique_ptr<Heartbeat>> NewHeartbeat(const std::string& home, const std::string& ops,
                                                     Options options = {});

}  // namespace heartbeat
