// The log service down while the agent changes or stops its pipelines: the
// real agent withdraws configurations and stops pipelines without waiting
// on the service, within the pipeline's time-outs, and no line is lost.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The harness's rule, changed as a user would change it in the console: a
// new version that adds a field to every record. Same topic, so the running
// pipeline is updated, not replaced.
std::string ChangedRule(const std::string& dir) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::parse(RuleAnswer(dir, "*.log"));
  nlohmann::ordered_json& rule = answer["Inputs"][0];
  rule["Version"] = 2;
  rule["UserDefineRule"] = R"({"Fields":{"stage":"two"}})";
  answer["ConfVersion"] = {{kRuleID, 2}};
  return answer.dump();
}

// The lines of every accepted record that carry the changed rule's field.
std::vector<LineId> LinesOfTheChangedRule(const standin::LogService& svc) {
  std::vector<LineId> out;
  for (const standin::PutLogsArrival& p : svc.PutLogs()) {
    for (const auto& g : p.list.LogGroups) {
      if (!g) continue;
      for (const auto& l : g->Logs) {
        if (!l) continue;
        std::optional<LineId> id;
        bool changed = false;
        for (const auto& c : l->Contents) {
          if (c.Key == kContentKey) id = ParseLine(c.Value);
          if (c.Key == "stage" && c.Value == "two") changed = true;
        }
        if (id && changed) out.push_back(*id);
      }
    }
  }
  return out;
}

// One output worker and a two-group event loop, so that a refused batch
// soon holds the harvester back in Produce; the stop time-outs a few
// seconds, the withdrawal's own bound the shorter. The service refuses
// put_logs eight times in a row: with the output's back-off of at least
// 1 s per refusal the outage lasts well beyond both time-outs, and the rule
// changes after the second refusal. The agent must neither end nor lose or
// repeat a line: the harvester released from Produce leaves its position
// before the group not taken, and the new configuration reads it again.
TEST(EndToEndOutage, RuleChangeDuringAnOutageLongerThanTheStopTimeOutsLosesNothing) {
  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  o.worker_num = 1;
  o.quick = false;  // the event loop's section is written below
  o.extra_config =
      "eventloop:\n"
      "  buffer_size: 2\n"
      "pipeline:\n"
      "  stop_input_timeout: 3s\n"
      "  force_stop_input_timeout: 2s\n";
  Harness h(o);
  const size_t refusals = 8;
  h.service().Script("/put_logs", Unavailable(refusals));
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();

  // About ten groups of 4,000 lines: far more than the worker's batch and
  // the loop's buffer hold.
  Writer a(h.LogPath("a.log"), "a");
  a.Write(40000);
  const int64_t before_change = a.next();
  ASSERT_TRUE(h.service().WaitForScriptLeft(refusals - 2, kWait)) << h.AgentLogs();
  h.service().SetAnswer("/GetTesseraConfig", ChangedRule(h.log_dir()));
  a.Write(1000);

  const std::map<std::string, int64_t> want = {{"a", a.next()}};
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  EXPECT_EQ(h.service().ScriptLeft(), 0u);
  EXPECT_FALSE(h.agent()->Wait(std::chrono::milliseconds(0)).has_value()) << h.AgentLogs();
  Tally t = h.Count(want);
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  EXPECT_EQ(t.unknown, 0) << t.Summary();

  // The change took effect during the outage: lines read before it, but
  // not yet taken by the pipeline when the old configuration was withdrawn,
  // went out under the new rule.
  int64_t early = 0;
  for (const LineId& id : LinesOfTheChangedRule(h.service())) early += id.seq < before_change;
  EXPECT_GT(early, 0) << h.AgentLogs();
  EXPECT_EQ(h.StopAgent(), 0) << h.AgentLogs();
}

// The agent is asked to stop while the service refuses every put_logs and
// a group waits in the event loop behind the batch the only worker keeps
// retrying. The stop closes the output's context first, so the worker gives
// that batch up after `close_timeout` and the buffered one at its next
// failure: the agent ends in time with status 0. Nothing refused was
// committed, so the next run, with the service back, sends every line once.
TEST(EndToEndOutage, StopDuringAnOutageEndsInTimeAndTheNextRunSendsEverything) {
  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  o.worker_num = 1;
  o.close_timeout = "2s";
  Harness h(o);
  const size_t refusals = 1000;
  h.service().Script("/put_logs", Unavailable(refusals));
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  a.Write(1000);
  ASSERT_TRUE(h.service().WaitForScriptLeft(refusals - 1, kWait)) << h.AgentLogs();
  // Read and buffered while the worker backs off (at least 1 s) before its
  // second attempt.
  a.Write(1000);
  ASSERT_TRUE(h.service().WaitForScriptLeft(refusals - 2, kWait)) << h.AgentLogs();

  std::optional<int> st = h.StopAgent(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value()) << "the agent did not end within 30 s\n" << h.AgentLogs();
  EXPECT_EQ(*st, 0) << h.AgentLogs();
  EXPECT_EQ(h.RecordCount(), 0);
  for (const auto& [path, offset] : h.CheckpointOffsets()) EXPECT_EQ(offset, 0) << path;

  h.service().EndScript();
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  const std::map<std::string, int64_t> want = {{"a", a.next()}};
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  Tally t = h.Count(want);
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  EXPECT_EQ(h.StopAgent(), 0) << h.AgentLogs();
}

}  // namespace
}  // namespace e2e
