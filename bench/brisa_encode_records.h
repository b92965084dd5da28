// The records of the JSON encoder benchmarks: a list of 60,000 file read
// states (the checkpoint dump) and a configuration answer of 1,000
// collection rules, with their type descriptions. Shared by
// bench/brisa_encode_bench.cc (brisa against its peers) and the codec's own
// back-end benchmark (the generated encoders against the interpreter), so
// both measure the same data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_rules.h"
#include "brisa/describe.h"

namespace bench {

// RFC 3339 text with nanoseconds, trailing zeros of the fraction dropped.
// Shared by all three libraries, so kept cheap: it is not what is measured.
inline std::string FormatTime(int64_t unix_ns) {
  int64_t secs = unix_ns / 1000000000, ns = unix_ns % 1000000000;
  int64_t days = secs / 86400, rem = secs % 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[40];
  auto put = [&](int at, int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, y, 4);
  buf[4] = '-';
  put(5, m, 2);
  buf[7] = '-';
  put(8, d, 2);
  buf[10] = 'T';
  put(11, rem / 3600, 2);
  buf[13] = ':';
  put(14, rem / 60 % 60, 2);
  buf[16] = ':';
  put(17, rem % 60, 2);
  int n = 19;
  if (ns != 0) {
    buf[n] = '.';
    put(n + 1, ns, 9);
    n += 10;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  return std::string(buf, static_cast<size_t>(n));
}

struct Time {
  int64_t unix_ns = 0;
  kit::Result<std::string> MarshalJSON() const { return "\"" + FormatTime(unix_ns) + "\""; }
};
BRISA_DESCRIBE_BEGIN(Time, "time.Time")
BRISA_DESCRIBE_END()

using Rule = RuleOf<Time>;
using Answer = AnswerOf<Time>;
BENCH_DESCRIBE_ANSWER(Rule, Answer)

// ---- Data ----

inline const std::vector<State>& States() {
  static const std::vector<State> states = [] {
    std::vector<State> v(60000);
    for (size_t i = 0; i < v.size(); ++i) {
      State& s = v[i];
      s.FileStateOS = {i >> 7, i * 2654435761u % 4294967296u, 3735928559u};
      s.Id = std::to_string(s.FileStateOS.IdxHi) + "-" + std::to_string(s.FileStateOS.IdxLo) + "-" +
             std::to_string(s.FileStateOS.Vol);
      s.CheckSum = "9f86d081884c7d659a2feaa0c55ad015";
      s.Len = 1024;
      s.Source = "C:\\ProgramData\\app\\logs\\service-" + std::to_string(i % 97) + "\\app.log";
      s.Offset = static_cast<int64_t>(i) * 7919;
      s.PackageSeq = static_cast<int64_t>(i % 1000);
      s.LogFileVersionTimeMs = 1700000000000 + static_cast<int64_t>(i);
      s.Timestamp = FormatTime(1700000000123456789 + static_cast<int64_t>(i) * 1000000);
      s.TTL = -1;
      s.StateIdentifier = "native";
    }
    return v;
  }();
  return states;
}

inline const Answer& Rules() {
  static const Answer answer = [] {
    Answer a;
    a.Code = 0;
    a.Message = "success";
    a.RequestId = "5f0c8a7e-1b2c-4d3e-9f40-a1b2c3d4e5f6";
    a.Rules.resize(1000);
    for (size_t i = 0; i < a.Rules.size(); ++i) {
      Rule& r = a.Rules[i];
      FillRule(r, i, {"C:\\nginx\\logs\\access*.log", "C:\\nginx\\logs\\error.log"});
      r.CreateTimestamp.unix_ns = 1690000000000000000 + static_cast<int64_t>(i) * 1000000000;
      r.ModifyTimestamp.unix_ns = 1700000000500000000 + static_cast<int64_t>(i) * 1000000000;
    }
    return a;
  }();
  return answer;
}

}  // namespace bench
