// A stand-in for systemd's systemctl and busctl in a directory of the
// test's own, to be found first on PATH (or named by its path).
//
//   testsupport::FakeSystemctl fake(tmp / "systemd", tmp / "units");
//   env.Set("PATH", fake.bin());
//   ... the code under test runs "systemctl start tessera.service" ...
//   EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"start tessera.service"}));
//
// Every call is recorded (its arguments, one line). The units' states live
// in the fake's directory, and the calls change them as systemd would for
// a simple service whose process reports itself through its directory
// (TESSERA_SERVICE_DIR of its unit):
//   start U            U active with a new process id (one that no process
//                      has), and the service's report: running, accepting
//                      the stop. After FailNextStart(U) the process ends at
//                      once instead (exit status 3, no report).
//   stop [--no-block] U  U inactive; the service's report: stopped.
//   show U --property=...  ActiveState, MainPID, ExecMainPID, ExecMainCode
//                      and ExecMainStatus of U ("inactive" and zeros for a
//                      unit it never started).
//   daemon-reload, enable, disable, reset-failed: recorded only.
// busctl's StartTransientUnit (a process moving into a scope) replaces the
// file that stands for the process's control groups with the scope's.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class FakeSystemctl {
 public:
  // `dir` is made and holds the programs and the state; `unit_dir` is where
  // the units are; `cgroup_file` stands for /proc/self/cgroup.
  FakeSystemctl(const std::string& dir, const std::string& unit_dir, const std::string& cgroup_file = "");

  std::string bin() const { return dir_ + "/bin"; }
  // The calls since the last Clear, each its arguments joined by blanks,
  // "busctl " before those of busctl; with `queries` false the show calls
  // are left out.
  std::vector<std::string> Calls(bool queries = false) const;
  void Clear();
  void FailNextStart(const std::string& unit);
  // systemd started the unit's process anew on its own (a restart): it is
  // active with a process that has not reported yet.
  void Restarted(const std::string& unit);
  // While on, a start kills the process that asked for it (SIGKILL to
  // the caller, the unit left as it was): a run interrupted at its start.
  void KillCallerOnStart(bool on);
  // Runs the fake as systemd's own command line would.
  void Run(const std::string& args);

 private:
  std::string dir_;
};

}  // namespace testsupport
