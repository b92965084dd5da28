// The main road end to end: the real `tessera` program collects files of a
// scratch directory by the one rule the loopback stand-in serves and sends
// them with put_logs; each test writes numbered lines and checks, from the
// bodies the stand-in accepted, that none was lost and how many came twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

Options Defaults() {
  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  return o;
}

// With one output worker, batches go out one after the other: every line
// arrives once, and the lines of each file in the order they were written.
TEST(EndToEnd, LinesArriveOnceEachInOrderPerFile) {
  Options o = Defaults();
  o.worker_num = 1;
  Harness h(o);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a"), b(h.LogPath("b.log"), "b", 300);
  for (int round = 0; round < 10; ++round) {
    a.Write(500);
    b.Write(137);
  }
  const std::map<std::string, int64_t> want = {{"a", a.next()}, {"b", b.next()}};
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  Tally t = h.Count(want);
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  EXPECT_EQ(t.unknown, 0) << t.Summary();
  EXPECT_TRUE(t.in_order) << t.Summary();
  // Every request was signed with the tenant's key and the records came in
  // the rule's topic.
  for (const auto& p : h.service().PutLogs()) {
    EXPECT_EQ(p.topic_id, kTopicID);
    EXPECT_EQ(p.request.auth, standin::Auth::kSigned);
  }
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

// The global processor chain of the configuration runs over every line in
// the real agent: each record arrives parsed by "fullregex" and with the
// field of "add_fields", and none is lost on the way.
TEST(EndToEnd, GlobalProcessorsRunOverEveryLine) {
  Options o = Defaults();
  o.extra_config =
      "processors:\n"
      "  - fullregex: {field: __content__, pattern: 'w=(\\S+) n=(\\d+) x*', keys: [writer, seq]}\n"
      "  - add_fields: {fields: {env: e2e}}\n";
  Harness h(o);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  a.Write(1000);
  ASSERT_TRUE(h.WaitForRecords(1000, kWait)) << h.AgentLogs();
  std::set<int64_t> seqs;
  int64_t records = 0;
  for (const auto& p : h.service().PutLogs()) {
    for (const auto& g : p.list.LogGroups) {
      if (!g) continue;
      for (const auto& l : g->Logs) {
        if (!l) continue;
        ++records;
        std::map<std::string, std::string> fields;
        for (const auto& c : l->Contents) fields[c.Key] = c.Value;
        EXPECT_EQ(fields.count("__content__"), 0u);
        EXPECT_EQ(fields["writer"], "a");
        EXPECT_EQ(fields["env"], "e2e");
        seqs.insert(std::stoll(fields["seq"]));
      }
    }
  }
  EXPECT_EQ(records, 1000);
  ASSERT_EQ(seqs.size(), 1000u);
  EXPECT_EQ(*seqs.begin(), 0);
  EXPECT_EQ(*seqs.rbegin(), 999);
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

// kill -9 while batches are in flight, then a restart on the same home:
// nothing is lost, and what is sent again starts after the last flushed
// checkpoint. Lines of the first part are flushed; the second part arrives
// but may not be flushed yet; the third is refused by the service (so its
// sends are being retried) when the agent is killed.
TEST(EndToEnd, KillNineWhileSendingThenRestartLosesNothing) {
  Options o = Defaults();
  o.commit_frequency = "2s";
  Harness h(o);
  const std::string path = h.LogPath("a.log");
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(path, "a");
  a.Write(5000);
  ASSERT_TRUE(h.WaitForLines({{"a", 5000}}, kWait)) << h.Count({{"a", 5000}}).Summary();
  ASSERT_TRUE(h.WaitForCheckpoint(path, 1, kWait)) << "no checkpoint was flushed";
  a.Write(3000);
  ASSERT_TRUE(h.WaitForLines({{"a", 8000}}, kWait)) << h.Count({{"a", 8000}}).Summary();

  std::vector<standin::Scripted> refusals(8);
  for (auto& r : refusals) r.status = 503, r.error_code = "ServiceUnavailable", r.error_message = "busy";
  h.service().Script("/put_logs", refusals);
  a.Write(10000);
  ASSERT_TRUE(h.service().WaitForScriptLeft(5, kWait)) << h.AgentLogs();
  h.KillAgent();
  ASSERT_TRUE(h.agent()->signaled());
  const int64_t before = static_cast<int64_t>(h.Received().size());
  const auto offsets = h.CheckpointOffsets();
  ASSERT_TRUE(offsets.count(path)) << "checkpoint lost";
  const int64_t checkpoint_line = offsets.at(path) / static_cast<int64_t>(a.line_bytes());

  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  const std::map<std::string, int64_t> want = {{"a", a.next()}};
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary();
  // Everything sent again has arrived once the whole file is acknowledged.
  ASSERT_TRUE(h.WaitForCheckpoint(path, a.next() * static_cast<int64_t>(a.line_bytes()), kWait));
  Tally t = h.Count(want);
  EXPECT_EQ(t.missing, 0) << t.Summary();
  std::vector<LineId> all = h.Received();
  int64_t after = 0, below_checkpoint = 0;
  for (size_t i = static_cast<size_t>(before); i < all.size(); ++i, ++after) {
    if (all[i].seq < checkpoint_line) ++below_checkpoint;
  }
  std::printf(
      "kill -9: %lld lines arrived before the kill, checkpoint at line %lld, %lld lines sent after the "
      "restart, %lld of them again\n",
      static_cast<long long>(before), static_cast<long long>(checkpoint_line), static_cast<long long>(after),
      static_cast<long long>(t.duplicates));
  EXPECT_EQ(below_checkpoint, 0) << "lines before the flushed checkpoint were sent again";
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

// Rounds of lines written to app.log of an agent collecting "app.log*",
// each round followed by `rotate`, then a last batch of lines: every line
// must arrive; duplicates (lines the agent read both from a file and from a
// copy of it) are counted and printed.
void RunRotation(const char* what, int rounds, int64_t lines,
                 const std::function<void(Writer& w, const std::string& path, int round)>& rotate) {
  Options o = Defaults();
  o.glob = "app.log*";
  Harness h(o);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  const std::string path = h.LogPath("app.log");
  Writer w(path, "w");
  for (int round = 0; round < rounds; ++round) {
    w.Write(lines);
    rotate(w, path, round);
  }
  w.Write(lines);
  const std::map<std::string, int64_t> want = {{"w", w.next()}};
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  Tally t = h.Count(want);
  std::printf("%s: %lld lines, %lld duplicates\n", what, static_cast<long long>(w.next()),
              static_cast<long long>(t.duplicates));
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

// Rotation by rename while the writer goes on: the older files move one
// number up, app.log becomes app.log.1, and the writer keeps appending to
// the renamed file for a while before it reopens the name.
TEST(EndToEnd, RotationByRenameLosesNothing) {
  RunRotation("rotation by rename", 6, 700, [](Writer& w, const std::string& path, int round) {
    for (int k = round; k >= 1; --k) {
      std::filesystem::rename(path + "." + std::to_string(k), path + "." + std::to_string(k + 1));
    }
    std::filesystem::rename(path, path + ".1");
    w.Write(300);  // still into the renamed file
    w.Reopen();
  });
}

// Copy-truncate: with the writer paused, the file is copied to a rotated
// name and truncated; the writer then goes on at the start of the emptied
// file.
TEST(EndToEnd, CopyTruncateLosesNothing) {
  RunRotation("copy-truncate", 4, 1500, [](Writer&, const std::string& path, int round) {
    std::filesystem::copy_file(path, path + "." + std::to_string(round + 1));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
  });
}

// The collected directory removed and made again while a harvester idles
// on a file of it (following its change notices, and holding the removed
// file open, which keeps the removed directory alive unseen): files
// written into the new directory arrive within a few scan periods (200 ms
// here), not when the old harvester closes (30 s) or at the full walk of
// the directories (a minute).
TEST(EndToEnd, DirectoryMadeAgainIsCollectedWithinTheScanPeriod) {
  // Far beyond a few scan periods on a loaded machine, far below the old
  // harvester's close and the full walk.
  constexpr std::chrono::seconds kWithinScans{10};
  Harness h(Defaults());
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  a.Write(10);
  ASSERT_TRUE(h.WaitForLines({{"a", 10}}, kWait)) << h.AgentLogs();
  // Idle past its first waits: its read position is committed.
  ASSERT_TRUE(h.WaitForCheckpoint(h.LogPath("a.log"), 10 * static_cast<int64_t>(a.line_bytes()), kWait));

  std::filesystem::remove_all(h.log_dir());
  std::filesystem::create_directories(h.log_dir());
  std::map<std::string, int64_t> want = {{"a", 10}};
  // One file at once, then one after another, each written once the one
  // before arrived (and so after the scans that followed the removal).
  for (const char* name : {"b", "c", "d"}) {
    Writer w(h.LogPath(std::string(name) + ".log"), name);
    w.Write(5);
    want[name] = 5;
    EXPECT_TRUE(h.WaitForLines(want, kWithinScans)) << name << ": " << h.Count(want).Summary();
  }
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  Tally t = h.Count(want);
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

// The service refuses with 503, then throttles with 429, then recovers:
// the output backs off and retries, and every line arrives.
TEST(EndToEnd, ServiceOutageThenRecoveryLosesNothing) {
  Harness h(Defaults());
  std::vector<standin::Scripted> outage;
  auto refusal = [](int status, const char* code) {
    standin::Scripted s;
    s.status = status;
    s.error_code = code;
    s.error_message = "try again later";
    return s;
  };
  for (int i = 0; i < 6; ++i) outage.push_back(refusal(503, "ServiceUnavailable"));
  for (int i = 0; i < 6; ++i) outage.push_back(refusal(429, "ExceedQPSLimit"));
  h.service().Script("/put_logs", outage);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  for (int i = 0; i < 5; ++i) a.Write(1000);
  const std::map<std::string, int64_t> want = {{"a", a.next()}};
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  EXPECT_EQ(h.service().ScriptLeft(), 0u);
  Tally t = h.Count(want);
  std::printf("outage: %zu refused requests, %lld duplicates\n", outage.size(), static_cast<long long>(t.duplicates));
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << "a refused request must not count as sent: " << t.Summary();
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

// A shut-down that outlasts shutdown_timeout (the output still retrying a
// refused batch, as it does for up to 30 s after close) is not waited for:
// the agent reports the time-out and ends with status 1, at once and
// without a crash, though the stop steps still run, and frees its home.
TEST(EndToEnd, ShutdownPastItsTimeoutEndsWithStatusOne) {
  Options o = Defaults();
  o.extra_config = "shutdown_timeout: 2s\n";
  Harness h(o);
  const size_t refusals = 1000;
  h.service().Script("/put_logs", Unavailable(refusals));
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  a.Write(100);
  ASSERT_TRUE(h.service().WaitForScriptLeft(refusals - 1, kWait)) << h.AgentLogs();

  const auto asked = std::chrono::steady_clock::now();
  std::optional<int> st = h.StopAgent(std::chrono::seconds(25));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(st.has_value()) << "the agent did not end within 25 s\n" << h.AgentLogs();
  EXPECT_EQ(*st, 1) << h.AgentLogs();
  EXPECT_FALSE(h.agent()->signaled());
  EXPECT_NE(h.AgentLogs().find("timeout after: 2s"), std::string::npos) << h.AgentLogs();
  std::printf("shut-down past its time-out: status %d after %lld ms\n", *st, static_cast<long long>(took.count()));
  // The home's lock went with it: the next agent starts.
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  h.KillAgent();
}

// A data directory that cannot grow (every file of the agent is held under
// a size limit, as on a full disk): checkpoint flushes fail with a clear
// error, sending goes on, and the agent stops cleanly on request.
TEST(EndToEnd, FullDiskKeepsSendingAndStopsCleanly) {
  Options o = Defaults();
  o.commit_frequency = "100ms";
  // Agent logs rotate well below the limit, so they stay writable.
  o.extra_config = "logging:\n  files:\n    rotateeverybytes: 16384\n    keepfiles: 100\n";
  Harness h(o);
  ASSERT_FALSE(h.StartAgent(/*file_size_limit=*/96 * 1024)) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  int64_t total = 0;
  auto send = [&](int64_t n) {
    a.Write(n);
    total += n;
    return h.WaitForLines({{"a", total}}, kWait);
  };
  // Rounds of lines, each a checkpoint flush, until the database's log has
  // reached the limit and flushes fail.
  bool failing = false;
  for (int round = 0; round < 300 && !failing; ++round) {
    ASSERT_TRUE(send(200)) << h.Count({{"a", total}}).Summary() << "\n" << h.AgentLogs();
    failing = h.AgentLogs().find("commit cached file states fail") != std::string::npos;
  }
  ASSERT_TRUE(failing) << "the checkpoint flushes never failed\n" << h.AgentLogs();
  // Sending goes on while the read positions cannot be stored.
  ASSERT_TRUE(send(2000)) << h.Count({{"a", total}}).Summary() << "\n" << h.AgentLogs();
  ASSERT_FALSE(h.agent()->exited()) << h.agent()->Stderr();
  auto st = h.StopAgent();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(h.agent()->signaled()) << "signal " << h.agent()->term_signal() << "\n" << h.agent()->Stderr();
  std::printf("full disk: %lld lines sent, agent ended with status %d\n", static_cast<long long>(total), *st);
}

// A tessera.db that is not a database at all: the agent does not crash; it
// refuses to start with status 1 and an error naming the fault. Not one
// position can be read from such a file, and starting anew would send every
// file again; the operator decides (moving the file aside starts afresh).
TEST(EndToEnd, CorruptDatabaseIsReportedWithoutCrash) {
  Harness h(Defaults());
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  a.Write(1000);
  ASSERT_TRUE(h.WaitForLines({{"a", 1000}}, kWait));
  ASSERT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();

  {
    std::ofstream db(h.DatabasePath(), std::ios::trunc | std::ios::binary);
    for (int i = 0; i < 2000; ++i) db << "this is not a database, only text where pages should be. ";
  }
  std::filesystem::remove(h.DatabasePath() + "-wal");
  std::filesystem::remove(h.DatabasePath() + "-shm");

  ASSERT_TRUE(h.StartAgent()) << "the agent started over a file that is not a database";
  ASSERT_TRUE(h.agent()->exited());
  EXPECT_FALSE(h.agent()->signaled()) << h.agent()->Stderr();
  EXPECT_EQ(h.agent()->Wait(kWait), 1);
  EXPECT_NE(h.agent()->Stderr().find("tessera exit due to error: run tessera fail: "), std::string::npos)
      << h.agent()->Stderr();
  EXPECT_NE(h.agent()->Stderr().find("not a database"), std::string::npos) << h.agent()->Stderr();
}

// The error lines in the agent's logs: all of them, and those of the
// checkpoint store.
std::pair<int64_t, int64_t> ErrorLines(const std::string& logs) {
  int64_t all = 0, store = 0;
  for (size_t at = 0; at < logs.size();) {
    size_t end = logs.find('\n', at);
    if (end == std::string::npos) end = logs.size();
    std::string_view line(logs.data() + at, end - at);
    if (line.find("\tERROR\t") != std::string_view::npos) {
      ++all;
      if (line.find("\tERROR\t[checkpointer]\t") != std::string_view::npos) ++store;
    }
    at = end + 1;
  }
  return {all, store};
}

// One damaged page of tessera.db costs the positions stored on it, not the
// start: the agent starts, the files whose rows can be read go on where they
// stopped, and the others are collected again (their lines may come twice;
// none is lost). The store is rebuilt from the rows read, the damaged file
// kept aside: every later flush stores every position, so a second start
// sends nothing again, and the damage makes a few error lines, not one per
// row and flush.
TEST(EndToEnd, DamagedDatabasePageCostsOnlyThePositionsOnIt) {
  Options o = Defaults();
  o.worker_num = 1;  // batches in order: a file read again sends its old lines before its new ones
  Harness h(o);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  const auto started = std::chrono::steady_clock::now();
  constexpr int kFiles = 60;
  constexpr int64_t kLines = 20;
  std::map<std::string, std::unique_ptr<Writer>> writers;  // by name
  std::map<std::string, int64_t> want;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
    writers[name] = std::make_unique<Writer>(h.LogPath(name + ".log"), name);
    writers[name]->Write(kLines);
    want[name] = kLines;
  }
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  for (const auto& [name, w] : writers) {
    ASSERT_TRUE(h.WaitForCheckpoint(h.LogPath(name + ".log"), kLines * static_cast<int64_t>(w->line_bytes()), kWait))
        << name;
  }
  ASSERT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();

  // Overwrite the page that holds the row of f30; the rows of the files
  // beside it on that page go with it.
  constexpr size_t kPage = 4096;
  std::string bytes;
  {
    std::ifstream in(h.DatabasePath(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto page_of = [&](const std::string& name) { return bytes.find(h.LogPath(name + ".log") + "\"") / kPage; };
  const size_t damaged = page_of("f30");
  ASSERT_GT(damaged, 2u);
  ASSERT_LT(damaged * kPage, bytes.size());
  std::set<std::string> lost;
  for (const auto& [name, w] : writers) {
    if (page_of(name) == damaged) lost.insert(name);
  }
  ASSERT_LT(lost.size(), writers.size());
  {
    std::fstream db(h.DatabasePath(), std::ios::in | std::ios::out | std::ios::binary);
    db.seekp(static_cast<std::streamoff>(damaged * kPage));
    db << std::string(kPage, '\x5a');
  }

  // First start past the damage.
  ASSERT_FALSE(h.StartAgent()) << h.agent()->Stderr() << h.AgentLogs();
  for (auto& [name, w] : writers) {
    w->Write(kLines);
    want[name] = 2 * kLines;
  }
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  for (const auto& [name, w] : writers) {
    ASSERT_TRUE(
        h.WaitForCheckpoint(h.LogPath(name + ".log"), 2 * kLines * static_cast<int64_t>(w->line_bytes()), kWait))
        << name << "\n"
        << h.AgentLogs();
  }
  const std::string logs = h.AgentLogs();
  EXPECT_NE(logs.find("past damaged pages"), std::string::npos) << logs;
  const std::string aside_note = "the damaged store is kept for inspection as ";
  const size_t note = logs.find(aside_note);
  ASSERT_NE(note, std::string::npos) << logs;
  const size_t from = note + aside_note.size();
  const std::string aside = logs.substr(from, logs.find_first_of("\t\n", from) - from);
  EXPECT_EQ(aside.rfind(h.DatabasePath() + ".damaged-", 0), 0u) << aside;
  EXPECT_TRUE(std::filesystem::exists(aside)) << aside;
  // Only the files whose rows were on the page are read again.
  for (const auto& [name, n] : want) {
    Tally t = h.Count({{name, n}});
    EXPECT_EQ(t.missing, 0) << name << ": " << t.Summary();
    if (lost.count(name) == 0) {
      EXPECT_EQ(t.duplicates, 0) << name << ": " << t.Summary();
    } else {
      EXPECT_LE(t.duplicates, kLines) << name << ": " << t.Summary();
    }
  }
  ASSERT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
  // The final flush stored every position.
  const std::map<std::string, int64_t> stored = h.CheckpointOffsets();
  for (const auto& [name, w] : writers) {
    auto it = stored.find(h.LogPath(name + ".log"));
    ASSERT_NE(it, stored.end()) << name;
    EXPECT_EQ(it->second, 2 * kLines * static_cast<int64_t>(w->line_bytes())) << name;
  }

  // Second start, nothing new written to the files: nothing is sent again.
  // A file made after the start is the sign that the agent has read on.
  const int64_t records = h.RecordCount();
  ASSERT_FALSE(h.StartAgent()) << h.agent()->Stderr() << h.AgentLogs();
  Writer marker(h.LogPath("zz.log"), "zz");
  marker.Write(1);
  ASSERT_TRUE(h.WaitForLines({{"zz", 1}}, kWait)) << h.AgentLogs();
  ASSERT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
  EXPECT_EQ(h.RecordCount() - records, 1) << "records sent again after a restart";
  std::map<std::string, int64_t> after = stored;
  after[h.LogPath("zz.log")] = static_cast<int64_t>(marker.line_bytes());
  EXPECT_EQ(h.CheckpointOffsets(), after);

  // The damage is told in a few lines, not one per row and flush: those
  // of the load that met it, and none after the rebuild; a few a minute at
  // most in all.
  const auto [errors, store_errors] = ErrorLines(h.AgentLogs());
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
  EXPECT_LE(store_errors, 3) << h.AgentLogs();
  EXPECT_LE(static_cast<double>(errors), 3 + 5 * minutes) << h.AgentLogs();
}

}  // namespace
}  // namespace e2e
