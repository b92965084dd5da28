// quill_standin: the loopback stand-in of the log service as a program.
//
//   quill_standin <port> [--answer=<path>=<file> ...] [<access key id>:<secret access key> ...]
//
// Serves on 127.0.0.1:<port> until SIGINT or SIGTERM, accepting signatures
// made with the given keys (and any anonymous identity); each --answer sets
// the 200 answer of a path ("/GetTesseraConfig": the rules to serve) to the
// file's content. It prints one line
// per accepted put_logs list:
//   put_logs topic=<id> groups=<n> logs=<n>
// followed by one line per record: its contents as key=value pairs.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/standin/standin.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [--answer=<path>=<file> ...] [<access key id>:<secret access key> ...]\n",
                 argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads start, so that they inherit the mask
  // and only sigwait below takes the signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  standin::Options opts;
  opts.port = std::atoi(argv[1]);
  standin::LogService svc(opts);
  if (!svc.ok()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    std::string kv = argv[i];
    if (kv.rfind("--answer=", 0) == 0) {
      std::string answer = kv.substr(9);  // <path>=<file>
      size_t eq = answer.find('=');
      std::ifstream in(eq == std::string::npos ? std::string() : answer.substr(eq + 1), std::ios::binary);
      if (eq == std::string::npos || !in) {
        std::fprintf(stderr, "answer %s is not <path>=<readable file>\n", argv[i]);
        return 2;
      }
      std::ostringstream body;
      body << in.rdbuf();
      svc.SetAnswer(answer.substr(0, eq), body.str());
      continue;
    }
    size_t colon = kv.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "key %s is not <access key id>:<secret access key>\n", argv[i]);
      return 2;
    }
    svc.AddKey(kv.substr(0, colon), kv.substr(colon + 1));
  }
  svc.OnPutLogs([](const standin::PutLogsArrival& p) {
    size_t logs = 0;
    for (const auto& g : p.list.LogGroups) logs += g ? g->Logs.size() : 0;
    std::string out = "put_logs topic=" + p.topic_id + " groups=" + std::to_string(p.list.LogGroups.size()) +
                      " logs=" + std::to_string(logs) + "\n";
    for (const auto& g : p.list.LogGroups) {
      if (!g) continue;
      for (const auto& l : g->Logs) {
        if (!l) continue;
        std::string line = " ";
        for (const auto& c : l->Contents) line += " " + c.Key + "=" + c.Value;
        out += line + "\n";
      }
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  });
  std::printf("listening on %s\n", svc.BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
