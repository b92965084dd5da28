// The quill output: batches of access-log-like lines (200 bytes of text
// each) through Publish into the loopback stand-in of the log service, and
// the CPU cost of each stage of a send.
//
//   BM_Publish/threads:5   five outputs publishing at once (as the five
//                          workers of an output group), signed put_logs to
//                          the stand-in. batches_per_s and MB_per_s count
//                          batches and MB (10^6 bytes) of line text per
//                          wall-clock second; cpu_s_process is the CPU
//                          seconds of the whole process (the stand-in's
//                          checks included: signature, MD5, LZ4 and protobuf
//                          decode of every body), cpu_s_senders those of the
//                          five publishing threads alone (the agent's side),
//                          and line_MB the MB of line text they sent.
//   BM_PublishSmallGroups  one output publishing batches of 64 one-line
//                          groups, as from many slowly written files;
//                          cpu_us_per_request is its CPU microseconds per
//                          request (see there)
//   BM_Stage...            one stage on one batch, on the calling thread:
//                          cpu_ms_per_MB is its CPU milliseconds per MB of
//                          line text.
//     Join       the batch's groups joined into one list
//     Encode     the protobuf encoding (into a pooled buffer)
//     LZ4        one LZ4 block of that encoding
//     Md5AndSign Content-MD5 of the body and the request signature
//     Http       the put_logs exchange of an anonymous tenant (no
//                signature): headers, Content-MD5 and the HTTP client's
//                work; subtract Md5 for the exchange alone
//     Md5        Content-MD5 alone
//
// Target: every stage but Encode and LZ4 together costs less CPU than LZ4.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "common/credentials/anonymous/anonymous.h"
#include "common/credentials/provider_map.h"
#include "common/credentials/config.h"
#include "common/config.h"
#include "common/credentials/static/static.h"
#include "common/message/pb_log_group_list_wrapper.h"
#include "common/message/pb_log_group_wrapper.h"
#include "common/message/pb_log_wrapper.h"
#include "common/quillapi/put_logs.h"
#include "common/quillapi/request.h"
#include "common/util/marshal_compress.h"
#include "kit/tasks.h"
#include "monitor/metric/account_status.h"
#include "platform/osenv/env.h"
#include "pipeline/outputs/quill/output.h"
#include "resource/quota.h"
#include "resource/ratelimiter/ratelimiter.h"
#include "tests/standin/standin.h"

namespace {

constexpr size_t kLineLen = 200;
constexpr int kGroups = 8;
constexpr int kLinesPerGroup = 512;
constexpr int kBatchesPerThread = 4;
constexpr double kLineMB = static_cast<double>(kGroups) * kLinesPerGroup * kLineLen / 1e6;

// An access-log line of exactly kLineLen bytes.
std::string AccessLine(std::mt19937_64& rng) {
  static const char* kPaths[] = {"/api/v1/items", "/api/v1/orders", "/static/app.js", "/login", "/api/v2/search"};
  static const char* kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.5.0", "Go-http-client/1.1",
                                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"};
  static const int kStatus[] = {200, 200, 200, 304, 404, 500};
  std::string line = fmt::format(
      "10.{}.{}.{} - - [17/Dec/2026:10:{:02}:{:02} +0000] \"GET {}/{}?page={} HTTP/1.1\" {} {} \"-\" \"{}\" rt={}.{:03}",
      rng() % 256, rng() % 256, rng() % 256, rng() % 60, rng() % 60, kPaths[rng() % 5], rng() % 100000, rng() % 20,
      kStatus[rng() % 6], rng() % 90000, kAgents[rng() % 4], rng() % 2, rng() % 1000);
  line.resize(kLineLen, ' ');
  return line;
}

kit::FakeClock& GroupClock() {
  static kit::FakeClock* clock = new kit::FakeClock();
  return *clock;
}

message::Batch MakeBatch(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto setup = std::make_shared<const message::GroupSetup>(message::GroupConfig{}, GroupClock(), "10.0.0.1");
  message::Batch b;
  b.Seq = seed;
  for (int g = 0; g < kGroups; ++g) {
    auto group = message::NewLogGroupWrapper(setup, "/var/log/nginx/access.log", "ctx", {}, "rule-1");
    for (int i = 0; i < kLinesPerGroup; ++i) {
      auto log = std::make_shared<proto::Log>();
      log->Time = 1700000000000 + i;
      log->Contents.push_back({"message", AccessLine(rng)});
      const int64_t size = log->Size();
      group->AppendLog(message::PbLogWrapper::New(std::move(log), size));
    }
    b.PbLogGroupWrapperList.push_back(std::move(group));
  }
  return b;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The stand-in, a signed tenant, a pipeline context and an acknowledger
// task, shared by the publishing threads.
struct Service {
  Service() : svc(Opts()) {
    svc.AddKey("AKBENCH", "SKBENCH");
    credentials::TenantConfig t;
    t.Region = "cn-bench";
    t.Endpoint = svc.BaseURL();
    auto status = std::make_shared<metric::AccountStatus>("1001");
    tenant =
        std::make_shared<credentials::ProviderWrapper>(staticcred::NewStaticProvider("AKBENCH", "SKBENCH"), t, status);
    anonymous =
        std::make_shared<credentials::ProviderWrapper>(anonymous::NewAnonymousProvider("1001@token"), t, status);
    ctx = ctx::NewPipelineContext("1001", "cn-bench", "topic-bench", status);
    acker = kit::Go("bench/acker", [c = ctx, stop = stop] {
      for (bool running = true; running;) {
        kit::Select(kit::RecvCase(c->SeqCh, [](uint64_t, bool) {}), kit::RecvCase(c->FailSeqCh, [](uint64_t, bool) {}),
                    kit::RecvCase(stop, [&](kit::Unit, bool) { running = false; }));
      }
    });
  }
  ~Service() {
    stop.Close();
    acker.Join();
  }
  static standin::Options Opts() {
    standin::Options o;
    o.keep_bodies = false;
    return o;
  }

  // The log-service client the lists go through.
  quillapi::Client client;
  standin::LogService svc;
  std::shared_ptr<credentials::ProviderWrapper> tenant;
  std::shared_ptr<credentials::ProviderWrapper> anonymous;
  std::shared_ptr<ctx::PipelineContext> ctx;
  kit::Chan<kit::Unit> stop = kit::MakeChan<kit::Unit>(0);
  kit::Task acker;
};

std::unique_ptr<Service> shared_service;

Service& Shared() {
  static std::once_flag once;
  std::call_once(once, [] { shared_service = std::make_unique<Service>(); });
  return *shared_service;
}

// Measures the calling thread's CPU time over the timing loop and reports
// it per MB of line text.
class CpuPerMB {
 public:
  explicit CpuPerMB(benchmark::State& state) : state_(state), start_(ThreadCpuSeconds()) {}
  ~CpuPerMB() {
    const double mb = static_cast<double>(state_.iterations()) * kLineMB;
    if (mb > 0) state_.counters["cpu_ms_per_MB"] = (ThreadCpuSeconds() - start_) * 1e3 / mb;
  }

 private:
  benchmark::State& state_;
  double start_;
};

// put_logs of the bench topic for the service's signed tenant, with LZ4
// bodies as the agent sends by default.
class TenantSender final : public quill::Sender {
 public:
  explicit TenantSender(Service& s) : s_(s) {}
  const std::string& CompressType() const override { return compress_type_; }
  kit::Error Send(const message::PbLogGroupListWrapper& list, const std::string& hash_key) override {
    return quillapi::PutLogs(s_.client, s_.ctx->TopicID, s_.svc.BaseURL(), hash_key, compress_type_, list, *s_.tenant);
  }

 private:
  Service& s_;
  const std::string compress_type_ = "lz4";
};

void BM_Publish(benchmark::State& state) {
  static std::once_flag once;
  static std::vector<message::Batch>* batches = nullptr;
  std::call_once(once, [] {
    batches = new std::vector<message::Batch>();
    for (int i = 0; i < 5 * kBatchesPerThread; ++i) batches->push_back(MakeBatch(static_cast<uint64_t>(i + 1)));
  });
  Service& s = Shared();
  quill::Options o;
  o.sender = std::make_shared<TenantSender>(s);
  // No quota to give back to (the default quota has no books) and no
  // limiters, as in an agent without them.
  static const ratelimiter::RateLimiterMap no_limiters;
  o.rate_limiters = &no_limiters;
  o.config = &common::BuiltInDefaults();
  quill::Output out(state.thread_index(), s.ctx, s.svc.BaseURL(), std::move(o));
  outputs::OutputContext octx;
  const size_t base = static_cast<size_t>(state.thread_index() % 5) * kBatchesPerThread;
  double cpu_process_start = 0;
  if (state.thread_index() == 0) cpu_process_start = ProcessCpuSeconds();
  const double cpu_start = ThreadCpuSeconds();
  size_t i = 0;
  for (auto _ : state) {
    if (kit::Error err = out.Publish(octx, (*batches)[base + i++ % kBatchesPerThread])) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  const double cpu_thread = ThreadCpuSeconds() - cpu_start;
  const double mb = static_cast<double>(state.iterations()) * kLineMB;
  state.counters["batches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
  state.counters["cpu_s_senders"] = cpu_thread;
  // Summed over the threads; the senders' CPU per MB is cpu_s_senders /
  // line_MB.
  state.counters["line_MB"] = mb;
  state.counters["cpu_s_process"] = state.thread_index() == 0 ? ProcessCpuSeconds() - cpu_process_start : 0;
}

// Batches as a host of many slowly written files hands them over: 64
// groups of one 101-byte line each, every group of a file of its own, from
// 256 batches made in turn (far more than the caches hold, so every
// batch's groups are cold when it is published), through the sender the
// registered output makes (a static-key tenant of the tenant table, the
// request filled again per list). cpu_us_per_request is the publishing
// thread's CPU microseconds per batch (one put_logs request each: encoding,
// LZ4, MD5, signature and the exchange; the batches are kept, so their
// disposal is not in it).
void BM_PublishSmallGroups(benchmark::State& state) {
  constexpr int kSmallBatches = 256;
  constexpr int kSmallGroups = 64;
  static const std::vector<message::Batch>* const batches = [] {
    auto* out = new std::vector<message::Batch>();
    std::mt19937_64 rng(11);
    auto setup = std::make_shared<const message::GroupSetup>(message::GroupConfig{}, GroupClock(), "10.0.0.1");
    auto tag = std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-17.prod.example"});
    for (int b = 0; b < kSmallBatches; ++b) {
      message::Batch batch;
      batch.Seq = static_cast<uint64_t>(b + 1);
      for (int g = 0; g < kSmallGroups; ++g) {
        auto group = message::NewLogGroupWrapper(setup, fmt::format("/var/log/app/file-{}.log", g + b * kSmallGroups),
                                                 "ctx", {tag}, "rule-1");
        auto log = std::make_shared<proto::Log>();
        log->Time = 1700000000000 + b;
        std::string line = AccessLine(rng);
        line.resize(101);
        log->Contents.push_back({"content", std::move(line)});
        const int64_t size = log->Size();
        group->AppendLog(message::PbLogWrapper::New(std::move(log), size));
        batch.PbLogGroupWrapperList.push_back(std::move(group));
      }
      out->push_back(std::move(batch));
    }
    return out;
  }();
  Service& s = Shared();
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  {
    credentials::Config cfg;
    auto t = std::make_shared<credentials::TenantConfig>();
    t->AccountID = 1001;
    t->Region = "cn-bench";
    t->Endpoint = s.svc.BaseURL();
    t->SecretId = "AKBENCH";
    t->SecretKey = "SKBENCH";
    cfg.NewMultiTenantConfig.push_back(t);
    if (kit::Error err = cfg.Validate(); err || (err = tenants.Init(cfg))) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  quill::Options o;
  o.sender = quill::NewPutLogsSender(s.client, tenants, *s.ctx, s.svc.BaseURL(), "lz4");
  static const ratelimiter::RateLimiterMap no_limiters;
  o.rate_limiters = &no_limiters;
  o.config = &common::BuiltInDefaults();
  quill::Output out(0, s.ctx, s.svc.BaseURL(), std::move(o));
  outputs::OutputContext octx;
  const double cpu_start = ThreadCpuSeconds();
  size_t i = 0;
  for (auto _ : state) {
    if (kit::Error err = out.Publish(octx, (*batches)[i++ % batches->size()])) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) state.counters["cpu_us_per_request"] = (ThreadCpuSeconds() - cpu_start) * 1e6 / iterations;
}

const message::Batch& StageBatch() {
  static message::Batch* b = new message::Batch(MakeBatch(42));
  return *b;
}

std::shared_ptr<message::PbLogGroupListWrapper> Joined() {
  const message::Batch& b = StageBatch();
  auto list = message::NewPbLogGroupListWrapper(b.Len());
  for (const auto& g : b.PbLogGroupWrapperList) list->AppendLogGroup(g);
  return list;
}

void BM_StageJoin(benchmark::State& state) {
  CpuPerMB cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(Joined());
}

void BM_StageEncode(benchmark::State& state) {
  auto list = Joined();
  CpuPerMB cpu(state);
  for (auto _ : state) {
    util::MarshalBufResult r = util::MarshalCompressBuf(list->PbLogGroupList(), "none", list->GroupSizes());
    benchmark::DoNotOptimize(r.body.data());
    util::ReleaseMarshalBuf(std::move(r.body));
  }
}

void BM_StageLZ4(benchmark::State& state) {
  auto list = Joined();
  util::MarshalBufResult enc = util::MarshalCompressBuf(list->PbLogGroupList(), "none", list->GroupSizes());
  std::vector<uint8_t> dst(static_cast<size_t>(util::CompressBufferSize(static_cast<int64_t>(enc.body.size()))));
  int64_t n = 0;
  CpuPerMB cpu(state);
  for (auto _ : state) {
    n = util::CompressBlock(enc.body.span(), dst).value_or(0);
    benchmark::DoNotOptimize(n);
  }
  state.counters["ratio"] = static_cast<double>(enc.body.size()) / static_cast<double>(n);
}

// The LZ4 body of the stage batch.
struct Body {
  Body() {
    auto list = Joined();
    util::MarshalBufResult r = util::MarshalCompressBuf(list->PbLogGroupList(), "lz4", list->GroupSizes());
    raw_length = r.raw_length;
    bytes.assign(r.body.data(), r.body.data() + r.body.size());
    util::ReleaseMarshalBuf(std::move(r.body));
  }
  std::vector<uint8_t> bytes;
  int64_t raw_length = 0;
};

const Body& StageBody() {
  static Body* b = new Body();
  return *b;
}

void BM_StageMd5(benchmark::State& state) {
  const Body& body = StageBody();
  CpuPerMB cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(quillapi::ContentMd5(body.bytes));
}

void BM_StageMd5AndSign(benchmark::State& state) {
  const Body& body = StageBody();
  base::Credentials cred{"AKBENCH", "SKBENCH", "QUILL", "cn-bench", ""};
  CpuPerMB cpu(state);
  for (auto _ : state) {
    quillapi::HttpRequest req;
    req.method = "POST";
    req.url = base::Url::Parse("http://127.0.0.1:1/put_logs?topic_id=topic-bench").value();
    req.header.Set("Content-MD5", quillapi::ContentMd5(body.bytes));
    req.header.Set("x-quill-bodyrawsize", std::to_string(body.raw_length));
    req.header.Set("Content-Type", "application/x-protobuf");
    quillapi::SignRequestWithNoCopyBody(req, body.bytes, cred);
    benchmark::DoNotOptimize(req.header);
  }
}

void BM_StageHttp(benchmark::State& state) {
  Service& s = Shared();
  const Body& body = StageBody();
  message::PbLogGroupListWrapper list;
  list.SetBody(body.bytes, body.raw_length);
  CpuPerMB cpu(state);
  for (auto _ : state) {
    if (kit::Error err = quillapi::PutLogs(s.client, "topic-bench", s.svc.BaseURL(), "", "lz4", list, *s.anonymous)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}

BENCHMARK(BM_Publish)->Threads(5)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PublishSmallGroups)->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(BM_StageJoin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageLZ4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageMd5AndSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageMd5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageHttp)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = bench::Main(argc, argv,
                       "MB = 10^6 bytes of line text; cpu_ms_per_MB: CPU milliseconds of the calling thread per MB "
                       "of line text; cpu_s_*: CPU seconds over the run");
  // Closes the client's pooled connections with the stand-in.
  shared_service.reset();
  return rc;
}
