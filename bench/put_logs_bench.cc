// One put_logs request of a 1 MiB body (an LZ4 block of incompressible
// records, as the output sends it) to the loopback stand-in of the log
// service, through a log-service client of its own: MD5 and SHA-256 of the
// body, signing, sending from the list's own buffer (no copy) and the 200
// answer.
//
//   BM_PutLogsSigned     a static-key tenant: Content-MD5 + signature
//   BM_PutLogsAnonymous  the same request of an anonymous tenant: no
//                        signature, so the difference is the signing cost
//
// The stand-in checks each request as the service would (signature, MD5,
// LZ4 and protobuf decode), so both figures include its work on the same
// body. bytes_per_second counts body bytes (the table's M/s = MiB/s);
// us_per_request is wall time per request in microseconds.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/bench_main.h"
#include "common/credentials/provider_map.h"
#include "common/credentials/static/static.h"
#include "common/message/pb_log_group_list_wrapper.h"
#include "common/quillapi/put_logs.h"
#include "common/quillapi/request.h"
#include "common/util/marshal_compress.h"
#include "monitor/metric/account_status.h"
#include "tests/standin/standin.h"

namespace {

constexpr size_t kBody = 1u << 20;

class AnonymousProvider final : public credcommon::Provider {
 public:
  void Clean() override {}
  std::string Name() const override { return "AnonymousProvider"; }
  kit::Result<credcommon::Value> Retrieve() override { return credcommon::Value::Anonymous("1001@token", Name()); }
};

// A list whose LZ4 body is about 1 MiB: random record values do not shrink.
struct Payload {
  Payload() {
    auto group = std::make_shared<proto::LogGroup>();
    std::mt19937_64 rng(7);
    size_t encoded = 0;
    while (encoded + 1100 < kBody - 4096) {
      auto log = std::make_shared<proto::Log>();
      log->Time = 1700000000000;
      std::string v(1024, '\0');
      for (char& c : v) c = static_cast<char>(rng());
      log->Contents.push_back({"message", std::move(v)});
      encoded += static_cast<size_t>(log->Size()) + 3;
      group->Logs.push_back(std::move(log));
    }
    list.LogGroups.push_back(group);
    auto r = util::MarshalCompressBuf(&list, "lz4");
    body = std::move(r.body);
    raw_length = r.raw_length;
  }
  proto::LogGroupList list;
  util::MarshalBuf body;
  int64_t raw_length = 0;
};

void Run(benchmark::State& state, std::shared_ptr<credcommon::Provider> provider) {
  static Payload payload;
  standin::Options opts;
  opts.keep_bodies = false;
  standin::LogService svc(opts);
  svc.AddKey("AKBENCH", "SKBENCH");
  credentials::TenantConfig cfg;
  cfg.Region = "cn-bench";
  cfg.Endpoint = svc.BaseURL();
  credentials::ProviderWrapper tenant(std::move(provider), cfg, std::make_shared<metric::AccountStatus>("1001"));
  message::PbLogGroupListWrapper list;
  list.SetBody(payload.body.span(), payload.raw_length);
  quillapi::Client client;

  for (auto _ : state) {
    kit::Error err = quillapi::PutLogs(client, "topic-bench", svc.BaseURL(), "", "lz4", list, tenant);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.body.size()));
  state.counters["body_bytes"] = static_cast<double>(payload.body.size());
  state.counters["us_per_request"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  client.transport().CloseIdleConnections();
}

void BM_PutLogsSigned(benchmark::State& state) { Run(state, staticcred::NewStaticProvider("AKBENCH", "SKBENCH")); }
void BM_PutLogsAnonymous(benchmark::State& state) { Run(state, std::make_shared<AnonymousProvider>()); }

BENCHMARK(BM_PutLogsSigned)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutLogsAnonymous)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s of body; us_per_request: microseconds");
}
