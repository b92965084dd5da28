// A stand-in daemon for the installer's tests, placed as tesserad.exe (and
// the other programs) of a test package. With --version it prints the
// version text "tessera-" and the contents of the file "version.txt" beside
// it (default 2.4.6). Started by the service manager, it behaves as the
// words of the file "behaviour.txt" beside it say:
//   (nothing)   reports running, accepts the stop, stops on it
//   fail        ends before it reports running, exit code 3
//   hang        never reports running (start pending, yet it stops)
//   deaf        reports running and never accepts the stop
// Every start appends "start <arguments>" to "starts.txt" beside it.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/chan.h"
#include "platform/osenv/env.h"
#include "platform/service.h"

namespace {

std::string Beside(const std::string& self, const std::string& name) {
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

std::string ReadWord(const std::string& path, const std::string& fallback) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return fallback;
  return word;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "tessera-" << ReadWord(Beside(self, "version.txt"), "2.4.6") << "\n";
    return 0;
  }
  {
    std::ofstream starts(Beside(self, "starts.txt"), std::ios::app);
    starts << "start";
    for (const std::string& a : args) starts << " " << a;
    starts << "\n";
  }
  const std::string behaviour = ReadWord(Beside(self, "behaviour.txt"), "");
  if (!platform::StartedAsService()) return 2;
  kit::Error err = platform::RunServiceDispatcher(
      "tessera",
      [&](kit::RecvChan<platform::ServiceControl> requests,
          std::function<void(const platform::ServiceStatus&)> report) -> platform::ServiceExit {
        if (behaviour == "fail") return {true, 3};
        uint32_t accepts = behaviour == "deaf" ? 0 : platform::kAcceptStop;
        report(platform::ServiceStatus{
            behaviour == "hang" ? platform::ServiceState::kStartPending : platform::ServiceState::kRunning, accepts});
        while (auto c = requests.Recv()) {
          if (*c == platform::ServiceControl::kStop && behaviour != "deaf") break;
        }
        return {};
      },
      osenv::Default());
  return err ? 1 : 0;
}
