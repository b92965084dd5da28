// Log groups and lists: packing a batch of groups into put_logs lists within
// the list size limit, and filling and splitting a group of 10,000 records.
// Packing must grow linearly with the number of groups (the list's encoded
// size is kept as a running sum, not recomputed per append); the
// complexity fit over 4,096 to 16,384 groups shows it.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_main.h"
#include "basis/logp/logger.h"
#include "common/message/pb_log_group_list_wrapper.h"
#include "common/message/pb_log_group_wrapper.h"
#include "common/util/marshal_compress.h"
#include "kit/timer.h"

namespace {

constexpr int64_t kListLimit = 10 * 1024 * 1024;

// What the groups of these benchmarks are made with: default limits, the
// system clock and a source address.
std::shared_ptr<const message::GroupSetup> Setup() {
  static const auto setup =
      std::make_shared<const message::GroupSetup>(message::GroupConfig{}, kit::SystemClock(), "10.20.30.40");
  return setup;
}

std::shared_ptr<message::PbLogWrapper> Record(int64_t time, size_t value_len) {
  auto log = std::make_shared<proto::Log>();
  log->Time = time;
  log->Contents.push_back(proto::LogContent{"__content__", std::string(value_len, 'x')});
  log->Contents.push_back(proto::LogContent{"level", "INFO"});
  const int64_t size = log->Size();
  return message::PbLogWrapper::New(std::move(log), size);
}

// n groups of 8 records of ~120 bytes (about 1 KiB encoded per group), as a
// busy host's harvesters produce them between two batches.
message::Batch MakeBatch(int64_t n) {
  auto tags = std::vector<std::shared_ptr<proto::LogTag>>{
      std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-17.prod.example"})};
  message::Batch batch;
  batch.PbLogGroupWrapperList.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    auto g =
        message::NewLogGroupWrapper(Setup(), "/var/log/app/" + std::to_string(i % 64) + ".log", "ctx", tags, "rule");
    for (int r = 0; r < 8; ++r) g->AppendLog(Record(1700000000000 + i * 8 + r, 100));
    batch.PbLogGroupWrapperList.push_back(std::move(g));
  }
  return batch;
}

void BM_PackGroupsIntoLists(benchmark::State& state) {
  const message::Batch batch = MakeBatch(state.range(0));
  size_t lists = 0;
  for (auto _ : state) {
    auto out = message::SplitPbLogGroupList(batch, kListLimit);
    lists = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lists"] = static_cast<double>(lists);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PackGroupsIntoLists)->RangeMultiplier(2)->Range(4096, 16384)->Complexity(benchmark::oN);

std::vector<std::shared_ptr<message::PbLogWrapper>> MakeRecords(int n) {
  std::vector<std::shared_ptr<message::PbLogWrapper>> records;
  records.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) records.push_back(Record(1700000000000 + i, 100 + i % 50));
  return records;
}

void BM_AppendLogMoreThanSize10000(benchmark::State& state) {
  const auto records = MakeRecords(10000);
  for (auto _ : state) {
    auto g = message::NewLogGroupWrapper(Setup(), "/var/log/app.log", "ctx", {}, "rule");
    for (const auto& r : records) {
      if (g->AppendLogMoreThanSize(r)) state.SkipWithError("group full");
    }
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AppendLogMoreThanSize10000);

// 10,001 records into one group, split by the default count limit into
// 10,000 + 1.
void BM_SplitGroup10001(benchmark::State& state) {
  const auto records = MakeRecords(10001);
  auto g = message::NewLogGroupWrapper(Setup(), "/var/log/app.log", "ctx", {}, "rule");
  for (const auto& r : records) g->AppendLog(r);
  const logp::Logger log;
  for (auto _ : state) {
    auto pieces = g->Split(log);
    if (pieces.size() != 2) state.SkipWithError("unexpected split");
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(state.iterations() * 10001);
}
BENCHMARK(BM_SplitGroup10001);

// ---------------------------------------------------------------------------
// Records: the per-line cost of the agent's send path on one core.

// Access-log lines of about 200 bytes, as a web server writes them: client
// addresses, times, requests, statuses, sizes, referrers and agents drawn
// from realistic sets, so that LZ4 compresses the encoded list about 5x.
std::string AccessLogText(size_t target_bytes) {
  static const char* const kMethods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
  static const char* const kPaths[] = {"/api/v1/items/", "/api/v1/orders/", "/static/js/app.", "/images/p/",
                                       "/user/profile/", "/search?q=",      "/cart/add/",      "/api/v2/sessions/"};
  static const char* const kStatus[] = {"200", "200", "200", "200", "304", "301", "404", "500"};
  static const char* const kReferrers[] = {"-", "https://www.example.com/", "https://shop.example.com/cart",
                                           "https://www.search.example/?q=items"};
  static const char* const kAgents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
      "curl/8.5.0",
      "okhttp/4.12.0",
      "python-requests/2.31.0"};
  std::mt19937 gen(7);
  auto rng = [&] { return static_cast<unsigned>(gen()); };
  std::string text;
  text.reserve(target_bytes + 512);
  int sec = 0;
  char line[512];
  // A hundred clients, each with its own agent, as on a real site.
  std::vector<std::pair<std::string, const char*>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back(std::to_string(10 + rng() % 3) + "." + std::to_string(rng() % 256) + "." +
                             std::to_string(rng() % 256) + "." + std::to_string(rng() % 256),
                         kAgents[rng() % 6]);
  }
  while (text.size() < target_bytes) {
    if (rng() % 8 == 0) ++sec;
    const auto& client = clients[rng() % clients.size()];
    const int n = std::snprintf(
        line, sizeof line,
        "%s - - [17/Dec/2026:%02d:%02d:%02d +0000] \"%s %s%u HTTP/1.1\" %s %u \"%s\" \"%s\" rt=0.%03u host=www.example.com up=10.0.1.%u:8080\n",
        client.first.c_str(), 10 + sec / 3600 % 24, sec / 60 % 60, sec % 60, kMethods[rng() % 6], kPaths[rng() % 8],
        rng() % 1000, kStatus[rng() % 8], 200 + rng() % 5000, kReferrers[rng() % 4], client.second, rng() % 100,
        rng() % 4);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

// The lines of `text`, without their line ends.
std::vector<std::string_view> Lines(const std::string& text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.emplace_back(text.data() + start, nl - start);
  }
  return lines;
}

const std::string& EightMiBOfLines() {
  static const std::string text = AccessLogText(8 << 20);
  return text;
}

// What the log input does with the lines: each line becomes a record (key
// "content", the line moved in) appended to its file's group, and a group is
// handed on when its Size reaches the input's flush size (512 KiB).
message::Batch BuildGroups(const std::vector<std::string_view>& lines, int64_t& time) {
  static const auto tags = std::vector<std::shared_ptr<proto::LogTag>>{
      std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-17.prod.example"})};
  constexpr int64_t kFlushSize = 512 * 1024;
  message::Batch batch;
  auto g = message::NewLogGroupWrapper(Setup(), "/var/log/nginx/access.log", "", tags, "rule");
  for (std::string_view line : lines) {
    auto w = message::PbLogWrapper::NewInline(time++, proto::LogContent{"content", std::string(line)});
    w->Size = w->PbLog()->Size();
    g->AppendLog(std::move(w));
    if (g->Size() >= kFlushSize) {
      batch.PbLogGroupWrapperList.push_back(std::move(g));
      g = message::NewLogGroupWrapper(Setup(), "/var/log/nginx/access.log", "", tags, "rule");
    }
  }
  if (g->Num() > 0) batch.PbLogGroupWrapperList.push_back(std::move(g));
  return batch;
}

// All the batch's groups joined into one list, as the output does.
std::shared_ptr<message::PbLogGroupListWrapper> Joined(const message::Batch& batch) {
  auto list = message::NewPbLogGroupListWrapper(batch.Len());
  for (const auto& g : batch.PbLogGroupWrapperList) list->AppendLogGroup(g);
  return list;
}

// The whole per-line path on one core for 8 MiB of lines: records and groups
// built, the batch's groups joined into a list, and the list encoded,
// compressed as one LZ4 block and digested (MD5 over the compressed body, as
// the request signature does), as the output does it: only a list whose
// encoding exceeds the list limit is packed again into lists within it. The
// groups are freed at the end of every round, as after a send.
void BM_RecordsBuildEncodeLz4Md5(benchmark::State& state) {
  const std::string& text = EightMiBOfLines();
  const auto lines = Lines(text);
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  int64_t raw = 0, body = 0, lists = 0;
  // Encodes, compresses and digests one list; false when it is above the
  // list limit (and then not sent).
  auto send = [&](message::PbLogGroupListWrapper& list) {
    util::MarshalBufResult r = util::MarshalCompressBuf(list.PbLogGroupList(), "lz4", list.GroupSizes());
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    list.SetBody(r.body.span(), r.raw_length);
    const bool fits = r.raw_length <= kListLimit;
    if (fits) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
      EVP_DigestUpdate(md5, r.body.data(), r.body.size());
      EVP_DigestFinal_ex(md5, digest, &digest_len);
      benchmark::DoNotOptimize(digest);
      raw += r.raw_length;
      body += static_cast<int64_t>(r.body.size());
      ++lists;
    }
    util::ReleaseMarshalBuf(std::move(r.body));
    return fits;
  };
  int64_t time = 1700000000000;
  for (auto _ : state) {
    const message::Batch batch = BuildGroups(lines, time);
    raw = body = lists = 0;
    auto list = Joined(batch);
    if (!send(*list)) {
      for (const auto& part : message::SplitPbLogGroupList(batch, kListLimit)) send(*part);
    }
  }
  EVP_MD_CTX_free(md5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["line_MB_per_s"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lz4_ratio"] = static_cast<double>(raw) / static_cast<double>(body);
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["lists"] = static_cast<double>(lists);
}
BENCHMARK(BM_RecordsBuildEncodeLz4Md5)->Unit(benchmark::kMillisecond);

// LZ4 alone on the same bytes: the encoded lists of the benchmark above,
// compressed one block each into a presized buffer. The whole path cannot
// be faster than this.
void BM_RecordsLz4Alone(benchmark::State& state) {
  const std::string& text = EightMiBOfLines();
  std::vector<std::vector<uint8_t>> encoded;
  int64_t time = 1700000000000;
  const message::Batch batch = BuildGroups(Lines(text), time);
  const auto list = Joined(batch);
  if (list->PbLogGroupList()->Size() <= kListLimit) {
    encoded.push_back(*list->PbLogGroupList()->Marshal());
  } else {
    for (const auto& part : message::SplitPbLogGroupList(batch, kListLimit)) {
      encoded.push_back(*part->PbLogGroupList()->Marshal());
    }
  }
  std::vector<uint8_t> dst(static_cast<size_t>(util::CompressBufferSize(kListLimit)));
  for (auto _ : state) {
    for (const auto& raw : encoded) {
      auto n = util::CompressBlock(raw, dst);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["line_MB_per_s"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RecordsLz4Alone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv,
                     "bytes_per_second: M/s = MiB/s (2^20 bytes); line_MB_per_s: 10^6 bytes of line text per second");
}
