// A parse that fails before "deidentify", end to end: the real `tessera`
// program runs a rule whose chain parses each line as JSON and then masks
// it; a line that is no JSON fails the parse, and the alarm that reports
// it reaches the tenant's status topic at the stand-in without the line's
// text.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kStatusTopic = "e2e-status";

// The harness's rule, with the processors of the rule's own chain.
std::string RuleWithChain(const std::string& dir, const nlohmann::json& processors) {
  nlohmann::json answer = nlohmann::json::parse(RuleAnswer(dir, "*.log"));
  nlohmann::json user;
  user["Plugin"]["processors"] = processors;
  answer["Inputs"][0]["UserDefineRule"] = user.dump();
  return answer.dump();
}

// Every value of every record that reached the status topic so far.
std::vector<std::string> StatusValues(const standin::LogService& svc) {
  std::vector<std::string> out;
  for (const auto& p : svc.PutLogs()) {
    if (p.topic_id != kStatusTopic) continue;
    for (const auto& group : p.list.LogGroups) {
      for (const auto& log : group->Logs) {
        for (const auto& c : log->Contents) out.push_back(c.Value);
      }
    }
  }
  return out;
}

TEST(EndToEnd, AFailedParseBeforeDeidentifyReportsNoRecordText) {
  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  Harness h(o);
  const nlohmann::json chain = nlohmann::json::array({
      {{"json", {{"field", std::string(kContentKey)}}}},
      {{"deidentify", {{"fields", {std::string(kContentKey)}}, {"type", "e2e"}}}},
  });
  h.service().SetAnswer("/GetTesseraConfig", RuleWithChain(h.log_dir(), chain));
  h.service().SetAnswer("/TesseraHeartbeat", nlohmann::json{{"EnableServiceLogging", true},
                                                            {"TesseraStatusTopicId", kStatusTopic},
                                                            {"TesseraBusinessTopicId", "e2e-business"}}
                                                 .dump());
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  {
    std::ofstream out(h.LogPath("app.log"), std::ios::app);
    out << "phone=13800001234 password=Sup3rSecret!\n";
  }
  // The alarm reaches the status topic with the next service-log upload.
  const auto alarm = [&]() -> std::optional<std::string> {
    for (const std::string& v : StatusValues(h.service())) {
      if (v.find("json parsed failed") != std::string::npos) return v;
    }
    return std::nullopt;
  };
  for (size_t n = 1; !alarm() && h.service().WaitForPutLogs(n, kWait); ++n) {
  }
  const std::optional<std::string> got = alarm();
  ASSERT_TRUE(got) << h.AgentLogs();
  EXPECT_NE(got->find("processor is: json, field is: __content__, value length is: 39"), std::string::npos) << *got;
  for (const std::string& v : StatusValues(h.service())) {
    EXPECT_EQ(v.find("13800001234"), std::string::npos) << v;
    EXPECT_EQ(v.find("Sup3rSecret"), std::string::npos) << v;
  }
  const std::string logs = h.AgentLogs();
  EXPECT_EQ(logs.find("Sup3rSecret"), std::string::npos) << logs;
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

}  // namespace
}  // namespace e2e
