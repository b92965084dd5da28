// The documents of the decoding benchmarks, shared by bench/ and the
// codec's internal benchmarks: a configuration answer of 1,000 collection
// rules, and 100,000 container log lines (one JSON document per line).
// Built once, by the encoder, from the records below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_rules.h"
#include "brisa/api.h"
#include "brisa/describe.h"
#include "brisa/value.h"

namespace bench {

// Time stamps stay text here: what is measured is the JSON work, not the
// parsing of dates.
using Rule = RuleOf<std::string>;
using Answer = AnswerOf<std::string>;
BENCH_DESCRIBE_ANSWER(Rule, Answer)

// One line of a container runtime's JSON log file.
struct LogLine {
  std::string Log;
  std::string Stream;
  std::string Time;
};
BRISA_DESCRIBE_BEGIN(LogLine, "docker.LogLine")
  BRISA_FIELD(Log, R"(json:"log")")
  BRISA_FIELD(Stream, R"(json:"stream")")
  BRISA_FIELD(Time, R"(json:"time")")
BRISA_DESCRIBE_END()

// The JSON text of v as the agent writes it; empty (and every benchmark on
// it failing) if it cannot be encoded.
template <class T>
std::string Encoded(const brisa::API& api, const T& v) {
  auto r = api.Marshal(v);
  return r.ok() ? *r : std::string();
}

inline const std::string& RulesText() {
  static const std::string text = [] {
    Answer a;
    a.Message = "success";
    a.RequestId = "5f0c8a7e-1b2c-4d3e-9f40-a1b2c3d4e5f6";
    a.Rules.resize(1000);
    for (size_t i = 0; i < a.Rules.size(); ++i) {
      Rule& r = a.Rules[i];
      FillRule(r, i, {"/var/log/nginx/access*.log", "/var/log/nginx/error.log"});
      r.CreateTimestamp = "2023-07-22T04:26:40Z";
      r.ModifyTimestamp = "2023-11-14T22:13:20.5Z";
    }
    return Encoded(brisa::PlainConfig, a);
  }();
  return text;
}

// The lines, each ending in a line feed, one after another.
inline const std::string& LinesText() {
  static const std::string text = [] {
    std::string out;
    const char* paths[] = {"/api/v1/orders", "/api/v1/users/42", "/healthz", "/static/app.js"};
    for (int i = 0; i < 100000; ++i) {
      LogLine l;
      l.Log = "2024-01-15T08:30:" + std::to_string(10 + i % 50) + ".123Z INFO [worker-" + std::to_string(i % 16) +
              "] request handled method=GET path=" + paths[i % 4] +
              " status=200 bytes=" + std::to_string(512 + i % 4096) + " \"ua\":\"curl/8.1\"\n";
      l.Stream = i % 5 == 0 ? "stderr" : "stdout";
      l.Time = "2024-01-15T08:30:" + std::to_string(10 + i % 50) + ".123456789Z";
      out += Encoded(brisa::PlainConfig, l);
      out += '\n';
    }
    return out;
  }();
  return text;
}

// The lines of LinesText, without their line feeds.
inline std::vector<std::string_view> Lines() {
  std::vector<std::string_view> v;
  std::string_view t = LinesText();
  while (!t.empty()) {
    size_t nl = t.find('\n');
    v.push_back(t.substr(0, nl));
    t.remove_prefix(nl + 1);
  }
  return v;
}

}  // namespace bench
