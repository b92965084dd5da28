// A stand-in agent for the supervisor's tests. It speaks the stop and ready
// protocol through the agent's own functions and behaves as the words of
// its arguments and of TESSERA_TEST_AGENT say (arguments it does not know,
// such as the agent's own options, are ignored):
//   marker=PATH      appends "start <pid>" to PATH first
//   stderr=N         writes N bytes to standard error ('a' to 'z' over and over)
//   env=PATH         writes its environment to PATH, one entry a line
//   grandchild=PATH  starts "sleep 1000" and writes its pid to PATH
//   exit=N           ends with code N before reporting ready
//   fail-while=PATH  ends with code 1 before reporting ready, writing
//                    "refused PATH" to standard error, while PATH exists
//                    and PATH.fail does not (as the agent refuses a pushed
//                    configuration that loads but does not start)
//   ready            reports ready at once
//   ready-on-fifo=P  reports ready once a writer has opened the FIFO P
//   ignore-stop      never ends by the stop event
//   stop-exit=N      ends with N after the stop event (default 0)
// The files are written before readiness, so a test that has seen the
// agent ready finds them complete.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/windowsagent/windowsagent.h"
#include "kit/chan.h"
#include "platform/osenv/env.h"

extern char** environ;

namespace {

std::string Value(const std::vector<std::string>& words, const std::string& key) {
  for (const auto& w : words) {
    if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
  }
  return "";
}

bool Has(const std::vector<std::string>& words, const std::string& word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (const char* extra = std::getenv("TESSERA_TEST_AGENT")) {
    std::istringstream in(extra);
    for (std::string w; in >> w;) words.push_back(w);
  }
  if (std::string path = Value(words, "marker"); !path.empty()) {
    std::ofstream(path, std::ios::app) << "start " << getpid() << "\n";
  }
  if (std::string n = Value(words, "stderr"); !n.empty()) {
    std::string text;
    for (long i = 0, count = std::atol(n.c_str()); i < count; ++i) text += static_cast<char>('a' + i % 26);
    (void)!write(2, text.data(), text.size());
  }
  if (std::string path = Value(words, "env"); !path.empty()) {
    std::ofstream out(path);
    for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
  }
  if (std::string path = Value(words, "grandchild"); !path.empty()) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::ofstream(path) << pid;
  }
  if (std::string code = Value(words, "exit"); !code.empty()) return std::atoi(code.c_str());
  if (std::string path = Value(words, "fail-while"); !path.empty()) {
    if (access(path.c_str(), F_OK) == 0 && access((path + ".fail").c_str(), F_OK) != 0) {
      std::fprintf(stderr, "refused %s\n", path.c_str());
      return 1;
    }
  }

  auto interrupt = kit::MakeChan<kit::Unit>();
  auto stop = windowsagent::ParentStop(interrupt, osenv::Default());
  if (!stop.ok()) {
    std::fprintf(stderr, "%s\n", stop.error().Message().c_str());
    return 2;
  }
  std::string fifo = Value(words, "ready-on-fifo");
  if (!fifo.empty()) {
    // Blocks until the test opens the other end: a hand-over without
    // a race against the agent's start.
    int fd = open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
  }
  if (Has(words, "ready") || !fifo.empty()) {
    if (kit::Error err = windowsagent::NotifyReady(osenv::Default())) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 2;
    }
  }
  (void)stop->signal().Recv();
  if (Has(words, "ignore-stop")) {
    for (;;) pause();
  }
  interrupt.Close();
  std::string code = Value(words, "stop-exit");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
