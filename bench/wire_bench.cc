// Log wire messages and put_logs bodies: encoding a ~10 MiB log-group list
// with our encoder against the reference protocol-buffers library on the same
// content, decoding both ways, and the LZ4 body of 8 MiB of log text.
//
// Like with like: the reference messages are generated from the test schema
// with `bytes` fields (the same wire bytes; with `string` fields proto3 would
// check UTF-8 on every field, which our encoder does not), they live in an
// arena, the encoder writes into a presized buffer, and the decoder parses
// into a fresh arena per round (freed with it, as our list is).
//
// Throughput is bytes_per_second of the encoded (raw) bytes; the library
// prints it with binary prefixes: M/s is MiB/s (2^20 bytes per second).

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "common/proto/log.h"
#include "common/proto/reference_copy.h"
#include "common/util/marshal_compress.h"
#include "logpb_bytes/log.pb.h"  // reference messages: the test schema with bytes fields

namespace {

// Access-log-like records: a handful of keys with varied values, grouped per
// file as the harvesters do.
proto::LogGroupList MakeList(size_t target_bytes) {
  static const char* const kPaths[] = {"/api/v1/items", "/index.html", "/static/app.js", "/login",
                                       "/api/v1/orders?page=2"};
  static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.5.0", "okhttp/4.12.0"};
  std::mt19937 rng(42);
  proto::LogGroupList list;
  auto tags = std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-17.prod.example"});
  int64_t time = 1700000000000;
  size_t file = 0;
  while (true) {
    auto g = std::make_shared<proto::LogGroup>();
    g->Source = "10.20.30.40";
    g->FileName = "/var/log/nginx/access-" + std::to_string(file++) + ".log";
    g->ContextFlow = "ctx-" + std::to_string(file);
    g->LogTags = {tags};
    for (int i = 0; i < 1024; ++i) {
      auto l = std::make_shared<proto::Log>();
      l->Time = time++;
      if (i % 4 == 0) l->OptionalTimeNs = proto::Log_TimeNs{static_cast<uint32_t>(rng() % 1000000)};
      const std::string ip = "192.168." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
      const std::string path = kPaths[rng() % 5];
      const std::string agent = kAgents[rng() % 3];
      const std::string status = std::to_string(200 + (rng() % 4) * 100);
      l->Contents = {
          {"remote_addr", ip},
          {"request", "GET " + path + " HTTP/1.1"},
          {"status", status},
          {"body_bytes_sent", std::to_string(rng() % 100000)},
          {"http_user_agent", agent},
          {"content", ip + " - - [01/May/2024:12:00:00 +0000] \"GET " + path + " HTTP/1.1\" " + status + " " +
                          std::to_string(rng() % 100000) + " \"-\" \"" + agent + "\""},
      };
      g->Logs.push_back(std::move(l));
    }
    list.LogGroups.push_back(std::move(g));
    if (static_cast<size_t>(list.Size()) >= target_bytes) return list;
  }
}

// Copies `in` into a reference list allocated in `arena`.
logpb_bytes::LogGroupList* ToReference(const proto::LogGroupList& in, google::protobuf::Arena* arena) {
  auto* out = google::protobuf::Arena::CreateMessage<logpb_bytes::LogGroupList>(arena);
  proto::CopyToReference(in, out);
  return out;
}

const proto::LogGroupList& TenMiBList() {
  static const proto::LogGroupList list = MakeList(10 << 20);
  return list;
}

const logpb_bytes::LogGroupList& TenMiBReference() {
  static google::protobuf::Arena* const arena = new google::protobuf::Arena();
  static const logpb_bytes::LogGroupList* const ref = ToReference(TenMiBList(), arena);
  return *ref;
}

// What the send path (util::MarshalCompressBuf) does for every batch: the
// list's size with its groups' sizes, then the encoding into a buffer of
// exactly that size, reusing the group sizes.
void BM_Encode_Ours(benchmark::State& state) {
  const auto& list = TenMiBList();
  std::vector<uint8_t> buf(static_cast<size_t>(list.Size()));
  std::vector<int64_t> group_sizes;
  for (auto _ : state) {
    const int64_t size = list.SizeWithGroups(&group_sizes);
    auto n = list.MarshalToSizedBuffer(std::span<uint8_t>(buf.data(), static_cast<size_t>(size)), group_sizes);
    if (!n || *n != size) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * list.Size());
  state.counters["encoded_MiB"] = static_cast<double>(list.Size()) / (1 << 20);
}
BENCHMARK(BM_Encode_Ours)->Unit(benchmark::kMillisecond);

// Lists as a host of many slowly written files sends them: 64 groups of one
// record each (a line of a file, its file name and the host's tag), from a
// pool of 65,536 such groups made in turn with other allocations between
// them, far more than the caches hold. Each round encodes the next 64, so
// every list's groups and records are cold, as groups that come from the
// harvesters are. Time per list of 64 groups.
void BM_EncodeSmallGroupsCold(benchmark::State& state) {
  constexpr size_t kGroups = 65536;
  constexpr size_t kPerList = 64;
  static const std::vector<std::shared_ptr<proto::LogGroup>> groups = [] {
    std::vector<std::shared_ptr<proto::LogGroup>> out;
    std::vector<std::unique_ptr<char[]>> between;
    auto tag = std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-17.prod.example"});
    std::mt19937 rng(7);
    for (size_t i = 0; i < kGroups; ++i) {
      auto g = std::make_shared<proto::LogGroup>();
      g->Source = "10.20.30.40";
      g->FileName = "/var/log/app/service-" + std::to_string(i % 1000) + "/current.log";
      g->LogTags = {tag};
      auto l = std::make_shared<proto::Log>();
      l->Time = 1700000000000 + static_cast<int64_t>(i);
      l->Contents = {{"content", "2024-05-01 12:00:00.000 INFO request " + std::to_string(rng()) + " served in " +
                                     std::to_string(rng() % 1000) + " ms from the cache"}};
      g->Logs.push_back(std::move(l));
      out.push_back(std::move(g));
      between.push_back(std::make_unique<char[]>(256 + rng() % 512));
    }
    return out;
  }();
  std::vector<proto::LogGroupList> lists(kGroups / kPerList);
  for (size_t i = 0; i < groups.size(); ++i) lists[i / kPerList].LogGroups.push_back(groups[i]);
  // Measured once beforehand, as the group wrappers keep their groups'
  // sizes while they are filled: the encoding is the first to touch them.
  std::vector<std::vector<int64_t>> group_sizes(lists.size());
  std::vector<int64_t> sizes(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) sizes[i] = lists[i].SizeWithGroups(&group_sizes[i]);
  std::vector<uint8_t> buf(1 << 20);
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // The lists between this one and its last round are far more than the
    // caches hold.
    const size_t i = next;
    next = (next + 1) % lists.size();
    auto n =
        lists[i].MarshalToSizedBuffer(std::span<uint8_t>(buf.data(), static_cast<size_t>(sizes[i])), group_sizes[i]);
    if (!n || *n != sizes[i]) state.SkipWithError("encoding failed");
    bytes += sizes[i];
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeSmallGroupsCold)->Unit(benchmark::kMicrosecond);

// The reference library on the same content; SerializeToArray computes the
// sizes (ByteSizeLong, caching them in the messages) and then writes into the
// presized buffer.
void BM_Encode_Libprotobuf(benchmark::State& state) {
  const auto& ref = TenMiBReference();
  std::vector<uint8_t> buf(ref.ByteSizeLong());
  for (auto _ : state) {
    bool ok = ref.SerializeToArray(buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Encode_Libprotobuf)->Unit(benchmark::kMillisecond);

// Size() alone: the group and list limits call it on every append.
void BM_Size_Ours(benchmark::State& state) {
  const auto& list = TenMiBList();
  for (auto _ : state) benchmark::DoNotOptimize(list.Size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * list.Size());
}
BENCHMARK(BM_Size_Ours)->Unit(benchmark::kMicrosecond);

void BM_Size_Libprotobuf(benchmark::State& state) {
  const auto& ref = TenMiBReference();
  for (auto _ : state) benchmark::DoNotOptimize(ref.ByteSizeLong());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ref.ByteSizeLong()));
}
BENCHMARK(BM_Size_Libprotobuf)->Unit(benchmark::kMicrosecond);

void BM_Decode_Ours(benchmark::State& state) {
  const auto bytes = *TenMiBList().Marshal();
  for (auto _ : state) {
    proto::LogGroupList list;
    auto err = list.Unmarshal(bytes);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Decode_Ours)->Unit(benchmark::kMillisecond);

void BM_Decode_Libprotobuf(benchmark::State& state) {
  const std::string bytes = TenMiBReference().SerializeAsString();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* ref = google::protobuf::Arena::CreateMessage<logpb_bytes::LogGroupList>(&arena);
    bool ok = ref->ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Decode_Libprotobuf)->Unit(benchmark::kMillisecond);

// The whole put_logs body of 8 MiB of log text: encoding into a pooled
// buffer plus one LZ4 block, buffers given back each round.
void BM_Lz4Body_8MiB(benchmark::State& state) {
  static const proto::LogGroupList list = MakeList(8 << 20);
  int64_t body = 0;
  for (auto _ : state) {
    util::MarshalBufResult r = util::MarshalCompressBuf(&list, "lz4");
    body = static_cast<int64_t>(r.body.size());
    benchmark::DoNotOptimize(r.body.data());
    util::ReleaseMarshalBuf(std::move(r.body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * list.Size());
  state.counters["ratio"] = static_cast<double>(list.Size()) / static_cast<double>(body);
}
BENCHMARK(BM_Lz4Body_8MiB)->Unit(benchmark::kMillisecond);

// The compressor alone on the same 8 MiB encoding.
void BM_Lz4Block_8MiB(benchmark::State& state) {
  const auto raw = *MakeList(8 << 20).Marshal();
  std::vector<uint8_t> dst(static_cast<size_t>(util::CompressBufferSize(static_cast<int64_t>(raw.size()))));
  for (auto _ : state) {
    auto n = util::CompressBlock(raw, dst);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_Lz4Block_8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s (2^20 bytes)"); }
