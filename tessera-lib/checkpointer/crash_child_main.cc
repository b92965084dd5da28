// A process that writes checkpoints until it is killed, for the crash tests.
//
//   checkpointer_crash_child <data dir> <states> loop
//       round r = 1, 2, ...: commits <states> states (keys "s<i>", offset
//       r), flushes them and writes "flushed <r>\n" to standard output.
//   checkpointer_crash_child <data dir> <states> pause <rounds>
//       flushes <rounds> rounds as above, then commits round <rounds>+1
//       without flushing, writes "committed <rounds+1>\n" and waits on
//       standard input, which never brings anything.
// Exit status 2 and a line on standard error when something fails.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "checkpointer/checkpointer.h"
#include "kit/fatal.h"

namespace {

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
  if (argc < 4) Die("usage: checkpointer_crash_child <dir> <states> loop|pause [rounds]");
  checkpointer::Options opts;
  opts.data_dir = argv[1];
  opts.config.DisableMigrate = true;
  int states = std::atoi(argv[2]);
  std::string mode = argv[3];
  kit::Result<std::unique_ptr<checkpointer::Checkpointer>> cp = checkpointer::Checkpointer::Open(opts);
  if (!cp) Die(cp.error().Message());
  int64_t rounds = mode == "pause" && argc > 4 ? std::atoll(argv[4]) : -1;
  for (int64_t r = 1; rounds < 0 || r <= rounds; ++r) {
    (void)(*cp)->Commit(Round(states, r));
    if (kit::Error err = (*cp)->Flush()) Die(err.Message());
    Say(fmt::format("flushed {}\n", r));
  }
  (void)(*cp)->Commit(Round(states, rounds + 1));
  Say(fmt::format("committed {}\n", rounds + 1));
  char c;
  while (::read(0, &c, 1) != 0) {
  }
  Die("standard input closed");
}
