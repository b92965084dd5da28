// The reader chain over a large file of 200-byte lines in the page cache.
//
// At start the program writes the file (1 GiB unless TESSERA_READER_BENCH_BYTES
// says otherwise) under /tmp, one line of 199 bytes plus a line feed, every
// fifth line starting with a date ("2024-01-02 ..."), and reads it once so
// it sits in the page cache. Each iteration reads the whole file:
//   BM_WcL             `wc -l` on the file: the reference (wall time, MB/s).
//   BM_LineReader      line reader + newline stripper, read buffer 4 KiB (the
//                      default reader_buffer_size) and 64 KiB.
//   BM_MultiLineBegin  the same with the begin-pattern reader on
//                      `^\d{4}-\d{2}-\d{2} ` (one entry per five lines).
// Rates are bytes of the file per second of the benchmark thread's CPU time
// (one core), in MB/s = 10^6 bytes per second; allocs_per_line counts heap
// allocations per file line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/alloc_counter.h"
#include "common/reader/line.h"
#include "common/reader/multiline.h"
#include "common/reader/strip_newline.h"

namespace {

constexpr size_t kLineBytes = 200;
constexpr size_t kLinesPerEntry = 5;
const char* const kPath = "/tmp/tessera_reader_bench.log";
int64_t g_file_bytes = 0;
int64_t g_file_lines = 0;

// Reads a file descriptor.
class FdSource final : public reader::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  kit::Error Read(char* buf, size_t n, size_t* got) override {
    ssize_t k;
    do {
      k = ::read(fd_, buf, n);
    } while (k < 0 && errno == EINTR);
    if (k < 0) {
      *got = 0;
      return kit::Errorf("read fail: errno {}", errno);
    }
    *got = static_cast<size_t>(k);
    return k == 0 ? reader::ErrEOF : kit::Error();
  }

 private:
  int fd_;
};

std::string MakeLine(size_t i) {
  std::string line;
  if (i % kLinesPerEntry == 0) {
    line = "2024-01-02 12:34:56.789 ERROR [worker-" + std::to_string(i % 97) + "] request failed: ";
  } else {
    line = "    at com.example.service.Handler.process(Handler.java:" + std::to_string(i % 1000) + ") ";
  }
  while (line.size() < kLineBytes - 1) line += "abcdefghijklmnopqrstuvwxyz0123456789"[line.size() % 36];
  line.resize(kLineBytes - 1);
  line += '\n';
  return line;
}

bool WriteFile(int64_t bytes) {
  FILE* f = std::fopen(kPath, "wb");
  if (!f) return false;
  std::string block;
  int64_t lines = bytes / static_cast<int64_t>(kLineBytes);
  for (int64_t i = 0; i < lines; ++i) {
    block += MakeLine(static_cast<size_t>(i));
    if (block.size() >= (1 << 20) || i + 1 == lines) {
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) {
        std::fclose(f);
        return false;
      }
      block.clear();
    }
  }
  g_file_lines = lines;
  g_file_bytes = lines * static_cast<int64_t>(kLineBytes);
  return std::fclose(f) == 0;
}

// bytes_per_second in binary units (as the library prints it) and MB_per_s,
// 10^6 bytes per second.
void SetRates(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(g_file_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// Reads the file once through `r`; returns the messages and checks the bytes.
template <class MakeChain>
void RunChain(benchmark::State& state, MakeChain make_chain) {
  int64_t allocs = 0, lines = 0, messages = 0;
  kit::FakeClock clock;
  for (auto _ : state) {
    int fd = ::open(kPath, O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open fail");
      return;
    }
    FdSource src(fd);
    std::unique_ptr<reader::Reader> r = make_chain(&src, clock);
    int64_t bytes = 0;
    const int64_t before = bench_alloc::Count();
    for (;;) {
      kit::Result<message::Log> m = r->Next();
      if (!m) break;
      bytes += m->Bytes;
      ++messages;
      benchmark::DoNotOptimize(m->Content.data());
    }
    allocs += bench_alloc::Count() - before;
    lines += g_file_lines;
    ::close(fd);
    if (bytes != g_file_bytes) {
      state.SkipWithError("bytes lost");
      return;
    }
  }
  SetRates(state);
  state.counters["allocs_per_line"] = static_cast<double>(allocs) / static_cast<double>(lines);
  state.counters["messages_per_line"] = static_cast<double>(messages) / static_cast<double>(lines);
}

std::unique_ptr<reader::Reader> LineChain(reader::ByteSource* src, kit::Clock& clock, int64_t buffer_size) {
  auto line = reader::NewLine({}, src, buffer_size, common::LineTerminator::kAuto, 524288, std::chrono::seconds(0),
                              std::chrono::milliseconds(500), std::make_shared<metric::FileMetrics>(), clock);
  return std::move(*reader::NewStripNewline(std::move(*line), common::LineTerminator::kAuto));
}

void BM_LineReader(benchmark::State& state) {
  const int64_t buffer_size = state.range(0);
  RunChain(state, [&](reader::ByteSource* src, kit::Clock& clock) { return LineChain(src, clock, buffer_size); });
}
BENCHMARK(BM_LineReader)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_MultiLineBegin(benchmark::State& state) {
  const int64_t buffer_size = state.range(0);
  RunChain(state, [&](reader::ByteSource* src, kit::Clock& clock) -> std::unique_ptr<reader::Reader> {
    common::Reader section;
    section.Multiline.EOFMaxTime = std::chrono::seconds(0);
    auto r = reader::NewMultiLine(LineChain(src, clock, buffer_size), R"(^\d{4}-\d{2}-\d{2} )", kPath, 524288, {},
                                  section, section.Multiline.UnmatchedContentTreatment, clock);
    return std::move(*r);
  });
}
BENCHMARK(BM_MultiLineBegin)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(3);

// The reference: `wc -l` counting the same file's lines, in wall time (it
// runs in another process).
void BM_WcL(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    FILE* p = ::popen((std::string("wc -l ") + kPath).c_str(), "r");
    if (!p) {
      state.SkipWithError("popen fail");
      return;
    }
    char buf[256];
    out.clear();
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  if (std::strtoll(out.c_str(), nullptr, 10) != g_file_lines) state.SkipWithError(("wc -l says " + out).c_str());
  state.SetLabel("wc -l: " + out.substr(0, out.find(' ')) + " lines");
  SetRates(state);
}
BENCHMARK(BM_WcL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  int64_t bytes = int64_t{1} << 30;
  if (const char* env = std::getenv("TESSERA_READER_BENCH_BYTES")) bytes = std::strtoll(env, nullptr, 10);
  if (!WriteFile(bytes)) {
    std::fprintf(stderr, "cannot write %s\n", kPath);
    return 1;
  }
  std::fprintf(stderr, "file %s: %lld bytes, %lld lines of %zu bytes\n", kPath, static_cast<long long>(g_file_bytes),
               static_cast<long long>(g_file_lines), kLineBytes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(kPath);
  return 0;
}
