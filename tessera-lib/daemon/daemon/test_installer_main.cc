// A stand-in installer for the daemon's upgrade tests. Started as
// "<worker>/tessera_installer.exe run-upgrade --home H --operation-path P
// ...", it behaves as the words of the file H/test-installer say (one or
// more a line):
//   args            writes its arguments, one a line, to H/installer-args
//   session         writes "<pid> <process group> <session>" to H/installer-session
//   print=TEXT      writes TEXT and a line break to its standard output and error
//   wait=FIFO       waits until a writer has opened and closed the FIFO
//   success         writes P.success: "installed tessera-" and the version
//   fail=TEXT       writes TEXT to P.fail
//   exit=N          ends with code N (default 0)
//   kill            ends by SIGKILL
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Option(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string home = Option(args, "--home");
  const std::string op = Option(args, "--operation-path");
  std::vector<std::string> words;
  std::ifstream script(home + "/test-installer");
  for (std::string w; script >> w;) words.push_back(w);
  int code = 0;
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    const std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
    if (key == "args") {
      std::ofstream out(home + "/installer-args");
      for (const auto& a : args) out << a << "\n";
    } else if (key == "session") {
      std::ofstream(home + "/installer-session") << getpid() << " " << getpgid(0) << " " << getsid(0);
    } else if (key == "print") {
      std::printf("%s\n", value.c_str());
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", value.c_str());
    } else if (key == "wait") {
      // Blocks until the test opens the other end, then until it closes it.
      int fd = open(value.c_str(), O_RDONLY);
      char c;
      while (fd >= 0 && read(fd, &c, 1) > 0) {
      }
      if (fd >= 0) close(fd);
    } else if (key == "success") {
      std::ofstream(op + ".success") << "installed tessera-" << Option(args, "--version");
    } else if (key == "fail") {
      std::ofstream(op + ".fail") << value;
    } else if (key == "exit") {
      code = std::atoi(value.c_str());
    } else if (key == "kill") {
      raise(SIGKILL);
    }
  }
  return code;
}
