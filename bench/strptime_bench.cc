// Reading typical log timestamps: the parser alone (nanoseconds per parse)
// and the strp_time processor over a record (nanoseconds per record).
//
// The references read the same texts with the C library: strptime(3) into
// a struct tm, then timegm(3) to seconds since the epoch (less tm_gmtoff
// where the text carries an offset), which is what the parser's answer
// holds too:
//   BM_ParseDateTimeUTC     / BM_LibcDateTimeUTC      "%Y-%m-%d %H:%M:%S"
//   BM_ParseAccessLogTime   / BM_LibcAccessLogTime    "%d/%b/%Y:%H:%M:%S %z"
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "basis/config/config.h"
#include "bench/bench_main.h"
#include "common/message/pb_log_wrapper.h"
#include "pipeline/processors/strp_time/strp_time.h"
#include "strptime/strptime.h"

namespace {

using commonstrptime::Location;

// The host's zone, read once.
const Location& Local() {
  static const Location local = Location::FromEnv(osenv::Default());
  return local;
}

void ParseLoop(benchmark::State& state, std::string_view value, std::string_view format, const Location& zone) {
  commonstrptime::ParseResult check = commonstrptime::Parse(value, format, zone, false, 0, false, Local());
  if (check.err) {
    state.SkipWithError(check.err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    commonstrptime::ParseResult r = commonstrptime::Parse(value, format, zone, false, 0, false, Local());
    benchmark::DoNotOptimize(r.time.UnixSeconds());
  }
  state.SetItemsProcessed(state.iterations());
}

// A date and time read in UTC.
void BM_ParseDateTimeUTC(benchmark::State& state) {
  ParseLoop(state, "2024-07-15 12:34:56", "%Y-%m-%d %H:%M:%S", Location::UTC());
}
BENCHMARK(BM_ParseDateTimeUTC);

// strptime(3) and timegm(3) over `value`; `want` is the epoch second the
// text stands for, checked once.
void LibcLoop(benchmark::State& state, const char* value, const char* format, int64_t want) {
  auto parse = [&]() -> int64_t {
    struct tm tm = {};
    if (strptime(value, format, &tm) == nullptr) return -1;
    const long offset = tm.tm_gmtoff;
    return static_cast<int64_t>(timegm(&tm)) - offset;
  };
  if (parse() != want) {
    state.SkipWithError("the C library read another time");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  state.SetItemsProcessed(state.iterations());
}

void BM_LibcDateTimeUTC(benchmark::State& state) {
  LibcLoop(state, "2024-07-15 12:34:56", "%Y-%m-%d %H:%M:%S", 1721046896);
}
BENCHMARK(BM_LibcDateTimeUTC);

void BM_LibcAccessLogTime(benchmark::State& state) {
  LibcLoop(state, "10/Oct/2024:13:55:36 +0800", "%d/%b/%Y:%H:%M:%S %z", 1728539736);
}
BENCHMARK(BM_LibcAccessLogTime);

// A zone without daylight saving.
void BM_ParseFixedZone(benchmark::State& state) {
  ParseLoop(state, "2024-07-15 12:34:56.789", "%Y-%m-%d %H:%M:%S.%f", *Location::Load("Asia/Shanghai"));
}
BENCHMARK(BM_ParseFixedZone);

// A zone with daylight saving: the wall time is placed among its changes.
void BM_ParseDaylightZone(benchmark::State& state) {
  ParseLoop(state, "2024-07-15 12:34:56.789", "%Y-%m-%d %H:%M:%S.%f", *Location::Load("Europe/Paris"));
}
BENCHMARK(BM_ParseDaylightZone);

// An access-log time with its own offset and a month name.
void BM_ParseAccessLogTime(benchmark::State& state) {
  ParseLoop(state, "10/Oct/2024:13:55:36 +0800", "%d/%b/%Y:%H:%M:%S %z", Location::UTC());
}
BENCHMARK(BM_ParseAccessLogTime);

void BM_ParseUnixSeconds(benchmark::State& state) { ParseLoop(state, "1700000000", "%s", Location::UTC()); }
BENCHMARK(BM_ParseUnixSeconds);

// The processor on a record whose time is cut out of the line first.
void BM_ProcessorWithExtraction(benchmark::State& state) {
  auto tree = config::NewConfigFrom(
      "{field: content, format: '%Y-%m-%d %H:%M:%S', time_zone: Asia/Shanghai, extract_regex: '^\\[([^\\]]+)\\]'}");
  auto p = strp_time::Processor::New(**tree, logp::AlarmLogger(), Local());
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  auto log = std::make_shared<proto::Log>();
  log->Contents.push_back({"content", "[2024-07-15 12:34:56] INFO request served in 12 ms"});
  message::Event ev;
  ev.PbLogWrapper = message::PbLogWrapper::New(log);
  for (auto _ : state) {
    (*p)->Run(&ev);
    benchmark::DoNotOptimize(ev.LogTimestamp);
  }
  if (ev.Strptime != message::kStrptimeSuccess) state.SkipWithError("the sample line did not parse");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessorWithExtraction);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "time per parse or per record in ns; items_per_second: parses or records per second");
}
