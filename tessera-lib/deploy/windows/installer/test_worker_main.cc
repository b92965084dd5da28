// A stand-in upgrade worker for the worker service's tests, placed as the
// copied tessera_installer.exe of a worker directory. Started by the
// service registry as "<dir>/tessera_installer.exe run-upgrade ... --home H
// --worker-service NAME", it runs as that service and records its run in
// its directory; the run does what the lines of H/worker-script say:
//   args=PATH   writes its arguments, one a line, to PATH
//   print=TEXT  writes TEXT and a line break to its output
//   wait=FIFO   waits until a writer has opened and closed the FIFO
//   fail=TEXT   ends the run with the error TEXT
//   kill        ends the process by SIGKILL (no result is written)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "deploy/windows/installer/upgrade_worker.h"
#include "kit/errors.h"
#include "platform/osenv/env.h"

namespace {

std::string Option(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

kit::Error Run(const std::vector<std::string>& args, std::ostream& out) {
  std::ifstream script(Option(args, "--home") + "/worker-script");
  for (std::string line; std::getline(script, line);) {
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "args") {
      std::ofstream list(value);
      for (const std::string& a : args) list << a << "\n";
    } else if (key == "print") {
      out << value << "\n" << std::flush;
    } else if (key == "wait") {
      int fd = ::open(value.c_str(), O_RDONLY);
      char c;
      while (fd >= 0 && ::read(fd, &c, 1) > 0) {
      }
      if (fd >= 0) ::close(fd);
    } else if (key == "fail") {
      return kit::Error::New(value);
    } else if (key == "kill") {
      ::raise(SIGKILL);
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto self = osenv::Default().ReadLink("/proc/self/exe");
  if (!self.ok()) return 2;
  kit::Error err = installer::RunUpgradeService(
      Option(args, "--worker-service"), *self, [&](std::ostream& out) { return Run(args, out); }, osenv::Default());
  return err ? 1 : 0;
}
