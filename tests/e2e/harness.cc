#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/fatal.h"
#include "platform/event.h"

namespace e2e {

// Writer "a", number 42 and length 20 give "w=a n=00000042 " (15 characters) plus five 'x'. A
// length below the prefix cuts nothing off, so the line is then longer than asked. Numbers must
// stay below 100,000,000, because ParseLine reads exactly eight digits.
std::string MakeLine(std::string_view writer, int64_t seq, size_t length) {
  std::string s = fmt::format("w={} n={:08d} ", writer, seq);
  if (s.size() < length) s.append(length - s.size(), 'x');
  return s;
}

// Inverse of MakeLine; the padding is not checked. In "w=a n=00000042 xxx" the first blank is at
// 3, so the name is the one character from 2 and the digits start at 6. The name ends at the first
// blank, so a writer's name must not contain one.
std::optional<LineId> ParseLine(std::string_view content) {
  if (!content.starts_with("w=")) return std::nullopt;
  size_t blank = content.find(' ');
  if (blank == std::string_view::npos || content.substr(blank + 1, 2) != "n=") return std::nullopt;
  LineId id;
  id.writer = std::string(content.substr(2, blank - 2));
  std::string_view digits = content.substr(blank + 3, 8);
  if (digits.size() != 8) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id.seq = id.seq * 10 + (c - '0');
  }
  return id;
}

Writer::Writer(std::string path, std::string writer, size_t line_length)
    : path_(std::move(path)), writer_(std::move(writer)), length_(line_length) {
  Reopen();
}

Writer::~Writer() {
  if (fd_ >= 0) close(fd_);
}

void Writer::Reopen() {
  if (fd_ >= 0) close(fd_);
  // O_APPEND makes each write land at the current end of the file, so after a truncation the next
  // line starts at offset 0 instead of leaving a hole. The descriptor follows a renamed file; only
  // opening the name again creates the new one.
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) kit::Fatal(fmt::format("open {}: {}", path_, std::strerror(errno)));
}

// `before` goes in front of the lines once and uses up no numbers. Everything is gathered into one
// buffer, so that normally a single write call makes the whole batch visible to the agent at once.
void Writer::Write(int64_t n, std::string_view before) {
  std::string buf(before);
  buf.reserve(before.size() + static_cast<size_t>(n) * line_bytes());
  for (int64_t i = 0; i < n; ++i) {
    buf += MakeLine(writer_, next_++, length_);
    buf += '\n';
  }
  size_t done = 0;
  // write may take only part of the buffer; the loop goes on from `done`, so no line is cut short
  // or repeated.
  while (done < buf.size()) {
    ssize_t w = write(fd_, buf.data() + done, buf.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) kit::Fatal(fmt::format("write {}: {}", path_, std::strerror(errno)));
    done += static_cast<size_t>(w);
  }
}

std::string Tally::Summary() const {
  std::string s = fmt::format("received={} missing={} duplicates={} unknown={} in_order={}", received, missing,
                              duplicates, unknown, in_order);
  if (!first_missing.empty()) {
    s += " first missing:";
    for (const auto& id : first_missing) s += fmt::format(" {}#{}", id.writer, id.seq);
  }
  return s;
}

std::string RuleAnswer(const std::string& dir, const std::string& glob) {
  nlohmann::ordered_json rule;
  rule["ConfigId"] = kRuleID;
  rule["ConfigName"] = "e2e";
  rule["TopicId"] = kTopicID;
  rule["Region"] = kRegion;
  rule["Version"] = 1;
  // json::array keeps the single path a one-element list. The brace lists of name and value pairs
  // below turn into JSON objects instead.
  rule["Paths"] = nlohmann::json::array({dir + "/" + glob});
  rule["LogType"] = "minimalist_log";
  rule["Fields"] = {{"topic", kTopicID}, {"tenant_name", "e2e"}};
  rule["InputName"] = "log";
  rule["TopicType"] = 0;
  nlohmann::ordered_json answer;
  answer["Inputs"] = nlohmann::json::array({rule});
  // Keyed by the rule's ID and carrying the same number as the rule's "Version"; change the two
  // together.
  answer["ConfVersion"] = {{kRuleID, 1}};
  answer["ConfigUpdate"] = true;
  return answer.dump();
}

Harness::Harness(Options options) : opts_(std::move(options)), dir_("e2e") {
  log_dir_ = dir_ / "logs";
  home_ = dir_ / "home";
  config_path_ = dir_ / "tessera.yml";
  std::filesystem::create_directories(log_dir_);
  std::filesystem::create_directories(home_);
  standin::Options so;
  so.keep_bodies = opts_.keep_bodies;
  service_ = std::make_unique<standin::LogService>(so);
  service_->AddKey(kAccessKeyID, kSecretAccessKey);
  service_->SetAnswer("/GetTesseraConfig", RuleAnswer(log_dir_, opts_.glob));
  service_->OnPutLogs([this](const standin::PutLogsArrival& p) { OnPutLogs(p); });
  WriteConfiguration();
}

Harness::~Harness() {
  // The agent ends before the stand-in it talks to.
  agent_.reset();
  service_.reset();
}

// The text replaces the whole default block of region, endpoint and keys under "quill:", so it
// must bring its own indentation and line ends. Only the file is rewritten here; a running agent
// is not signalled.
void Harness::SetTenants(std::string tenants) {
  opts_.tenants = std::move(tenants);
  WriteConfiguration();
}

void Harness::WriteConfiguration() {
  // A line appended to an idle file goes out within a fraction of a second
  // instead of the defaults' few seconds.
  const std::string quick_input = opts_.quick ? "    eof_backoff_init: 100ms\n"
                                                "    eof_backoff_increase: 100ms\n"
                                                "    eof_backoff_max: 200ms\n"
                                                "    flush_timeout: 100ms\n"
                                              : "";
  const std::string scan = opts_.quick_services ? "    scan_frequency: 200ms\n" : "";
  // Each optional part is either empty or made of whole lines ending in a line break, so leaving
  // one out keeps the YAML valid. The arguments fill the placeholders by position. extra_config
  // comes last and starts in column zero, so it can add top-level sections. An http_port of 0
  // turns the HTTP server off.
  std::string yml = fmt::format(
      "output:\n"
      "  worker_num: {}\n"
      "{}"
      "  quill:\n"
      "{}"
      "http:\n"
      "  enable: {}\n"
      "  host: 127.0.0.1\n"
      "  port: {}\n"
      "{}"
      "checkpointer:\n"
      "  commit_frequency: {}\n"
      "{}"
      "{}"
      "{}",
      opts_.worker_num,
      opts_.close_timeout.empty() ? std::string() : fmt::format("  close_timeout: {}\n", opts_.close_timeout),
      !opts_.tenants.empty() ? opts_.tenants
                             : fmt::format("    region: {}\n"
                                           "    endpoint: {}\n"
                                           "    secret_id: {}\n"
                                           "    secret_key: {}\n",
                                           kRegion, service_->BaseURL(), kAccessKeyID, kSecretAccessKey),
      opts_.http_port != 0, opts_.http_port,
      opts_.quick_services ? fmt::format("get_rule:\n"
                                         "  period: {}\n"
                                         "heartbeat:\n"
                                         "  period: {}\n"
                                         "service_logging:\n"
                                         "  period: 5s\n",
                                         opts_.get_rule_period, opts_.heartbeat_period)
                           : "",
      opts_.commit_frequency, scan.empty() && quick_input.empty() ? "" : "input:\n  log:\n" + scan + quick_input,
      opts_.quick ? "eventloop:\n"
                    "  flush_timeout: 100ms\n"
                  : "",
      opts_.extra_config);
  testsupport::WriteFileText(config_path_, yml);
}

// An empty error means the agent is ready. After a time-out the child is left in place, so another
// start is refused until it has ended.
kit::Error Harness::StartAgent(std::optional<uint64_t> file_size_limit) {
  if (agent_ && !agent_->exited()) return kit::Error::New("an agent is running already");
  auto ready = platform::Event::Create(true);
  if (!ready) return ready.error();
  testsupport::ChildProcess::Options o;
  o.args = {opts_.agent_binary, "--home", home_, "-c", config_path_};
  o.env = {{"TESSERA_READY_HANDLE", std::to_string(ready->handle())}};
  // Keeps a stop handle in the test's own environment from reaching the agent.
  o.unset_env = {"TESSERA_STOP_HANDLE"};
  // Counting up gives each run its own output files, so a restart does not write over those of the
  // run before.
  o.output_prefix = dir_ / fmt::format("agent-{}", ++runs_);
  o.file_size_limit = file_size_limit;
  agent_ = std::make_unique<testsupport::ChildProcess>(o);
  if (!agent_->started()) return kit::Error::New("cannot start the agent");
  // Readiness or the end of the child, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 200 ms lets an agent that dies during start be noticed soon, rather
    // than only when kWait has passed.
    auto set = ready->Wait(std::chrono::milliseconds(200));
    if (set.ok() && *set) return {};
    if (auto st = agent_->Wait(std::chrono::milliseconds(0))) {
      return kit::Errorf("the agent ended with status {} before it was ready: {}", *st, agent_->Stderr());
    }
  }
  return kit::Error::New("the agent did not signal readiness in time");
}

// The process object is kept after the stop, so callers can still ask for its standard error and
// whether a signal ended it.
std::optional<int> Harness::StopAgent(std::chrono::milliseconds timeout) {
  if (!agent_) return std::nullopt;
  agent_->Signal(SIGTERM);
  return agent_->Wait(timeout);
}

void Harness::KillAgent() {
  if (!agent_) return;
  // SIGKILL leaves the agent no chance to flush. The wait after it matters: callers go on to read
  // the database or start a new agent, which StartAgent refuses while the old one still runs.
  agent_->Signal(SIGKILL);
  (void)agent_->Wait(kWait);
}

// Restarts share one home, so log files left by earlier runs are included and a search may match
// their text; standard error is that of the latest run alone.
std::string Harness::AgentLogs() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a log directory that does not exist yet yields no files instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/logs", ec)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += testsupport::ReadFileText(n);
  if (agent_) all += "--- standard error of the agent ---\n" + agent_->Stderr();
  return all;
}

void Harness::OnPutLogs(const standin::PutLogsArrival& p) {
  std::vector<LineId> ids;
  int64_t records = 0, bytes = 0;
  for (const auto& g : p.list.LogGroups) {
    if (!g) continue;
    for (const auto& l : g->Logs) {
      if (!l) continue;
      ++records;
      for (const auto& c : l->Contents) {
        if (c.Key != kContentKey) continue;
        bytes += static_cast<int64_t>(c.Value.size());
        if (!opts_.record_lines) continue;
        if (auto id = ParseLine(c.Value)) {
          ids.push_back(*id);
        } else {
          // A line that is not a Writer's, such as a file header, still takes a place in the
          // arrivals; its number -1 makes Count tally it as unknown.
          ids.push_back(LineId{"?", -1});
        }
      }
    }
  }
  // Taken before the lock, so time spent waiting for the mutex does not shift the arrival; all
  // lines of one request share it.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> l(mu_);
    records_ += records;
    content_bytes_ += bytes;
    for (auto& id : ids) {
      Seen& s = seen_[id];
      if (s.arrivals++ == 0) s.first = now;
      // The move comes last because the id is still needed as the key of seen_ above.
      received_.push_back(std::move(id));
    }
  }
  cv_.notify_all();
}

bool Harness::WaitForLines(const std::map<std::string, int64_t>& want, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // Lines below `done[w]` have all been seen; the scan resumes there.
  std::map<std::string, int64_t> done;
  return cv_.wait_for(l, timeout, [&] {
    for (const auto& [w, n] : want) {
      int64_t& d = done[w];
      while (d < n && seen_.count(LineId{w, d})) ++d;
      if (d < n) return false;
    }
    return true;
  });
}

// Counts records, not distinct lines: something sent twice counts twice.
bool Harness::WaitForRecords(int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return records_ >= n; });
}

// A copy in order of arrival, duplicates included. Its size can mark a moment: entries from that
// index on arrived later.
std::vector<LineId> Harness::Received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::map<LineId, std::chrono::steady_clock::time_point> Harness::FirstArrivals() const {
  std::lock_guard<std::mutex> l(mu_);
  std::map<LineId, std::chrono::steady_clock::time_point> out;
  for (const auto& [id, s] : seen_) out.emplace_hint(out.end(), id, s.first);
  return out;
}

int64_t Harness::RecordCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return records_;
}

int64_t Harness::ContentBytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return content_bytes_;
}

Tally Harness::Count(const std::map<std::string, int64_t>& want) const {
  std::lock_guard<std::mutex> l(mu_);
  Tally t;
  std::map<std::string, int64_t> last;  // highest first arrival so far
  std::set<LineId> first;
  for (const auto& id : received_) {
    auto it = want.find(id.writer);
    if (it == want.end() || id.seq < 0 || id.seq >= it->second) {
      ++t.unknown;
      continue;
    }
    ++t.received;
    // Repeats leave before the order check, so a batch sent again does not count as disorder.
    if (!first.insert(id).second) {
      ++t.duplicates;
      continue;
    }
    auto [pos, fresh] = last.try_emplace(id.writer, id.seq);
    if (!fresh) {
      // Only a step back breaks the order: 0, 2 passes despite the gap, while 0, 2, 1 does not.
      if (id.seq < pos->second) t.in_order = false;
      pos->second = id.seq;
    }
  }
  for (const auto& [w, n] : want) {
    for (int64_t i = 0; i < n; ++i) {
      if (first.count(LineId{w, i})) continue;
      ++t.missing;
      if (t.first_missing.size() < 5) t.first_missing.push_back(LineId{w, i});
    }
  }
  return t;
}

bool Harness::WaitForCheckpoint(const std::string& path, int64_t offset, std::chrono::milliseconds timeout) const {
  auto reached = [&] {
    auto offsets = CheckpointOffsets();
    auto it = offsets.find(path);
    return it != offsets.end() && it->second >= offset;
  };
  // The agent is another process: its writes to the database directory are
  // the events waited on. The watch is set before the first look, so no
  // write between a look and the wait goes unseen.
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify there is nothing to wait on, so a single look decides.
  if (fd < 0) return reached();
  const std::string dir = home_ + "/data";
  // The data directory must exist by now: if the watch cannot be set, the loop is skipped and the
  // result is false.
  bool ok = inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool done = false;
  while (ok && !(done = reached())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before poll, which would take a negative time-out as "wait for ever".
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted call leads to one more look before the deadline is checked
    // again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char events[4096];
    // Empties the queue, or poll would return at once for old events; the descriptor is
    // non-blocking, so the last read fails instead of hanging.
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  ::close(fd);
  return done;
}

// Maps each source path to its stored offset. A database that cannot be opened or has no such
// table gives an empty map, and unreadable rows are skipped, so WaitForCheckpoint simply looks
// again.
std::map<std::string, int64_t> Harness::CheckpointOffsets() const {
  std::map<std::string, int64_t> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite may hand out a connection even when opening fails, so it is closed here too.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM log", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (text == nullptr) continue;
      // The last argument turns exceptions off; bad JSON comes back as a discarded value, tested
      // next.
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_discarded() || !j.contains("source") || !j.contains("offset")) continue;
      out[j["source"].get<std::string>()] = j["offset"].get<int64_t>();
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The shut-down test scripts 1000 of these and waits until 999 are left, which shows that one send
// was refused.
std::vector<standin::Scripted> Unavailable(size_t n) {
  standin::Scripted refused;
  refused.status = 503;
  refused.error_code = "ServiceUnavailable";
  refused.error_message = "try again later";
  return std::vector<standin::Scripted>(n, refused);
}

}  // namespace e2e
