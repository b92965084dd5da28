// A process that writes checkpoints until it is killed, for the crash tests.
//
//   checkpointer_crash_child <data dir> <states> loop
//       round r = 1, 2, ...: commits <states> states (keys "s<i>", offset
//       r), flushes them and writes "flushed <r>\n" to standard output.
//   checkpointer_crash_child <data dir> <states> pause <rounds>
//       flushes <rounds> rounds as above, then commits round <rounds>+1
//       without flushing, writes "committed <rounds+1>\n" and waits on
//       standard input, which never brings anything.
//   checkpointer_crash_child <data dir> <states> load <kill at>
//       opens the store with a file seam that kills the process (SIGKILL)
//       just before its <kill at>-th change of a file (a file opened for
//       writing, a removal, a rename, a directory made or flushed), loads
//       it and writes "loaded <n>\n" with the number of states loaded; then
//       flushes round 100 and writes "flushed 100\n" and waits on standard
//       input as "pause" does.
// Exit status 2 and a line on standard error when something fails.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "checkpointer/checkpointer.h"
#include "kit/fatal.h"
#include "platform/osenv/env.h"

namespace {

// The real file seam, but for a SIGKILL just before the n-th change.
class KillingEnv final : public osenv::EnvWrapper {
 public:
  explicit KillingEnv(int64_t at) : EnvWrapper(osenv::Default()), at_(at) {}

  kit::Result<std::unique_ptr<osenv::WritableFile>> NewWritableFile(const std::string& path, osenv::WriteMode mode,
                                                                    uint32_t perm) override {
    Change();
    return EnvWrapper::NewWritableFile(path, mode, perm);
  }
  kit::Error CreateDir(const std::string& dir, uint32_t perm) override {
    Change();
    return EnvWrapper::CreateDir(dir, perm);
  }
  kit::Error RemoveFile(const std::string& path) override {
    Change();
    return EnvWrapper::RemoveFile(path);
  }
  kit::Error Rename(const std::string& from, const std::string& to) override {
    Change();
    return EnvWrapper::Rename(from, to);
  }
  kit::Error SyncDir(const std::string& dir) override {
    Change();
    return EnvWrapper::SyncDir(dir);
  }

 private:
  void Change() {
    if (++done_ == at_) ::kill(::getpid(), SIGKILL);
  }

  const int64_t at_;
  int64_t done_ = 0;
};

void Say(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) kit::FatalExit(3, "write stdout fail");
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void Die(const std::string& why) { kit::FatalExit(2, why); }

checkpointer::StateMap Round(int states, int64_t r) {
  checkpointer::StateMap m;
  for (int i = 0; i < states; ++i) {
    file::State st;
    st.Id = fmt::format("s{}", i);
    st.Source = fmt::format("/var/log/app-{}.log", i);
    st.CheckSum = "12345";
    st.Len = 1024;
    st.Offset = r;
    st.PackageSeq = r;
    st.StateIdentifier = "native";
    st.Timestamp = typeconv::Time::Unix(1714961730 + r, 0);
    m.emplace(st.Id, std::move(st));
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: checkpointer_crash_child <dir> <states> loop|pause|load [rounds|kill at]");
  checkpointer::Options opts;
  opts.data_dir = argv[1];
  opts.config.DisableMigrate = true;
  int states = std::atoi(argv[2]);
  std::string mode = argv[3];
  KillingEnv killing(mode == "load" && argc > 4 ? std::atoll(argv[4]) : 0);
  opts.env = &killing;
  kit::Result<std::unique_ptr<checkpointer::Checkpointer>> cp = checkpointer::Checkpointer::Open(opts);
  if (!cp) Die(cp.error().Message());
  if (mode == "load") {
    int64_t n = 0;
    if (kit::Error err = (*cp)->Load([&](file::State) { ++n; })) Die(err.Message());
    Say(fmt::format("loaded {}\n", n));
    (void)(*cp)->Commit(Round(states, 100));
    if (kit::Error err = (*cp)->Flush()) Die(err.Message());
    Say("flushed 100\n");
  } else {
    int64_t rounds = mode == "pause" && argc > 4 ? std::atoll(argv[4]) : -1;
    for (int64_t r = 1; rounds < 0 || r <= rounds; ++r) {
      (void)(*cp)->Commit(Round(states, r));
      if (kit::Error err = (*cp)->Flush()) Die(err.Message());
      Say(fmt::format("flushed {}\n", r));
    }
    (void)(*cp)->Commit(Round(states, rounds + 1));
    Say(fmt::format("committed {}\n", rounds + 1));
  }
  char c;
  while (::read(0, &c, 1) != 0) {
  }
  Die("standard input closed");
}
