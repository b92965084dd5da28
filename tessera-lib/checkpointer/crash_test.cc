// Crash safety: a process writing checkpoints is killed with SIGKILL, and
// the next start finds every state flushed before the kill, intact.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basis/metric/metric_list.h"
#include "platform/osenv/error.h"
#include "checkpointer/checkpointer.h"
#include "checkpointer/test_support.h"
#include "testsupport/temp_dir.h"

namespace checkpointer {
namespace {

using testing::Peek;

// The crash child (crash_child_main.cc) with pipes on its standard input
// and output.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << osenv::Errno(errno).Message();
      return;
    }
    args.insert(args.begin(), CHECKPOINTER_CRASH_CHILD);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) Kill();
    if (out_ != nullptr) std::fclose(out_);
    if (stdin_ >= 0) ::close(stdin_);
  }

  // The next line the child wrote, without its line feed; "" at its end.
  std::string ReadLine() {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, out_);
    std::string s = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    std::free(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Kills the child with SIGKILL and reaps it; true when SIGKILL ended it.
  bool Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

// Every stored state after the kill, checked to be whole.
struct Found {
  std::map<std::string, int64_t> offsets;
  int64_t unreadable = 0;
};

Found Reopen(const std::string& dir) {
  Options o;
  o.env = &osenv::Default();
  o.data_dir = dir;
  o.config.DisableMigrate = true;
  auto cp = Checkpointer::Open(o);
  EXPECT_TRUE(cp) << cp.error().Message();
  Found f;
  if (!cp) return f;
  int64_t bad0 = metric::CheckpointUnmarshalFileStateFail.Load() + metric::CheckpointRowsScanFail.Load();
  kit::Error err = (*cp)->Load([&](file::State s) { f.offsets[s.Id] = s.Offset; });
  EXPECT_TRUE(err.ok()) << err.Message();
  f.unreadable = metric::CheckpointUnmarshalFileStateFail.Load() + metric::CheckpointRowsScanFail.Load() - bad0;
  EXPECT_EQ(Peek((*cp)->Path()).Value("PRAGMA integrity_check;"), "ok");
  return f;
}

constexpr int kStates = 500;

TEST(CrashTest, KilledBetweenFlushesKeepsWhatWasFlushed) {
  testsupport::TempDir dir{"checkpointer"};
  Child child({dir.path(), std::to_string(kStates), "pause", "3"});
  for (int r = 1; r <= 3; ++r) ASSERT_EQ(child.ReadLine(), "flushed " + std::to_string(r));
  ASSERT_EQ(child.ReadLine(), "committed 4");
  ASSERT_TRUE(child.Kill());

  Found f = Reopen(dir.path());
  EXPECT_EQ(f.unreadable, 0);
  ASSERT_EQ(f.offsets.size(), static_cast<size_t>(kStates));
  // The round committed after the last flush was never written.
  for (const auto& [id, offset] : f.offsets) ASSERT_EQ(offset, 3) << id;
}

TEST(CrashTest, KilledRightAfterAFlushKeepsIt) {
  // The child flushes round after round; it is killed as soon as round
  // `after` is reported, while it commits and writes the next ones, so the
  // kill lands anywhere in a write.
  for (int after : {1, 2, 5, 9, 17}) {
    SCOPED_TRACE(after);
    testsupport::TempDir dir{"checkpointer"};
    {
      Child child({dir.path(), std::to_string(kStates), "loop"});
      for (int r = 1; r <= after; ++r) ASSERT_EQ(child.ReadLine(), "flushed " + std::to_string(r));
      ASSERT_TRUE(child.Kill());
    }
    Found f = Reopen(dir.path());
    EXPECT_EQ(f.unreadable, 0);
    ASSERT_EQ(f.offsets.size(), static_cast<size_t>(kStates));
    // One flush is one transaction: every state is from the same round, and
    // no older than the round reported.
    int64_t round = f.offsets.begin()->second;
    EXPECT_GE(round, after);
    for (const auto& [id, offset] : f.offsets) ASSERT_EQ(offset, round) << id;

    // The store goes on from there.
    Options o;
    o.env = &osenv::Default();
    o.data_dir = dir.path();
    o.config.DisableMigrate = true;
    auto cp = Checkpointer::Open(o);
    ASSERT_TRUE(cp);
    file::State s;
    s.Id = "s0";
    s.Offset = round + 100;
    ASSERT_TRUE((*cp)->Commit({{"s0", s}}).ok());
    ASSERT_TRUE((*cp)->Flush().ok());
  }
}

// A kill at any step of the rebuild of a damaged store leaves a store the
// next start reads: the damaged one, which it loads past the damage and
// rebuilds, or the fresh one. Either way it finds every row off the damaged
// page, and the store it leaves is whole.
TEST(CrashTest, KilledWhileRebuildingADamagedStoreLosesNothingReadable) {
  constexpr int kRows = 600;
  testsupport::TempDir base{"checkpointer"};
  std::vector<std::string> keys;
  {
    Options o;
    o.env = &osenv::Default();
    o.data_dir = base.path();
    o.config.DisableMigrate = true;
    auto cp = Checkpointer::Open(o);
    ASSERT_TRUE(cp) << cp.error().Message();
    StateMap m;
    for (int i = 0; i < kRows; ++i) {
      file::State st;
      st.Id = "s" + std::to_string(i);
      st.Source = "/var/log/app-" + std::to_string(i) + ".log";
      st.Offset = 1;
      st.StateIdentifier = "native";
      m.emplace(st.Id, st);
    }
    for (const auto& [k, st] : m) keys.push_back(k);
    ASSERT_TRUE((*cp)->Commit(m).ok());
    ASSERT_TRUE((*cp)->Flush().ok());
  }
  const std::set<std::string> lost = testing::DamageLogPages(base / "tessera.db", keys, {-3});
  ASSERT_FALSE(lost.empty());
  const std::string damaged = testsupport::ReadFileText(base / "tessera.db");
  std::map<std::string, int64_t> readable;
  for (const std::string& k : keys) {
    if (lost.count(k) == 0) readable[k] = 1;
  }

  bool finished = false;
  int kills = 0;
  // At 0 nothing kills the child, but an earlier rebuild left its files:
  // a copy cut short and a whole one that never took the store's place.
  for (int at = 0; !finished; ++at) {
    SCOPED_TRACE("killed before change " + std::to_string(at));
    ASSERT_LT(at, 40) << "the rebuild was never finished";
    testsupport::TempDir dir{"checkpointer"};
    testsupport::WriteFileText(dir / "tessera.db", damaged);
    if (at == 0) {
      for (const char* name : {"tessera.db.rebuild-tmp", "tessera.db.rebuild-tmp-journal", "tessera.db.rebuilt"}) {
        testsupport::WriteFileText(dir / name, "left by a killed rebuild");
      }
    }
    std::map<std::string, int64_t> want = readable;
    {
      Child child({dir.path(), std::to_string(kRows), "load", std::to_string(at == 0 ? 1000 : at)});
      std::string line = child.ReadLine();
      if (!line.empty()) {
        EXPECT_EQ(line, "loaded " + std::to_string(readable.size()));
        ASSERT_EQ(child.ReadLine(), "flushed 100");
        for (const std::string& k : keys) want[k] = 100;
        finished = at > 0;
      } else {
        ++kills;
      }
      child.Kill();
    }
    Found f = Reopen(dir.path());
    EXPECT_EQ(f.offsets, want);
    EXPECT_EQ(testing::NamesStartingWith(dir.path(), "tessera.db.rebuil"), std::vector<std::string>{});
    std::vector<std::string> aside = testing::NamesStartingWith(dir.path(), "tessera.db.damaged-");
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(testsupport::ReadFileText(dir / aside.back()), damaged);
    // Healed: the next start meets no damage.
    Found again = Reopen(dir.path());
    EXPECT_EQ(again.offsets, want);
    EXPECT_EQ(again.unreadable, 0);
  }
  // The copy's files, the moves aside, the move into place and the
  // directory flush that makes it last.
  EXPECT_GE(kills, 6);
}

}  // namespace
}  // namespace checkpointer
