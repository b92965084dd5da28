/*
 * Writes two shell scripts that play systemctl and busctl, and steers them through files in a
 * state directory. The scripts append each call to one file and keep a unit's properties in
 * another; the class reads the calls back and places marker files that change what the next start
 * does. The constructor fills the paths into the scripts, so these work in whatever process runs
 * them, with no link to the object.
 */
#include "testsupport/fake_systemctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

// The unit is the last argument that is not an option.
constexpr const char* kSystemctl = R"sh(#!/bin/sh
state='@STATE@'
units='@UNITS@'
echo "$*" >> "$state/calls"
cmd=$1
shift
unit=
for a in "$@"; do
  case "$a" in
    --*) ;;
    *) unit=$a ;;
  esac
done
show() {
  printf 'ActiveState=%s\nMainPID=%s\nExecMainPID=%s\nExecMainCode=%s\nExecMainStatus=%s\n' "$1" "$2" "$3" "$4" "$5" \
    > "$state/$unit.show"
}
report() {
  dir=$(sed -n 's/^Environment="TESSERA_SERVICE_DIR=\(.*\)"$/\1/p' "$units/$unit")
  [ -n "$dir" ] || return 0
  mkdir -p "$dir"
  printf 'state %s\naccepts %s\ncheckpoint 0\nwait_hint 0\nwin32_exit_code 0\nservice_exit_code 0\nreporter %s\n' \
    "$1" "$2" "$3" > "$dir/status.fake"
  mv "$dir/status.fake" "$dir/status"
}
case "$cmd" in
  show)
    if [ -f "$state/$unit.show" ]; then cat "$state/$unit.show"; else show inactive 0 0 0 0; cat "$state/$unit.show"; fi
    ;;
  start)
    if [ -f "$state/kill-caller-on-start" ]; then kill -9 "$PPID"; exit 1; fi
    n=$(cat "$state/next" 2>/dev/null || echo 0)
    echo $((n + 1)) > "$state/next"
    # Above every process id the kernel hands out.
    pid=$((4194400 + n))
    if [ -f "$state/$unit.fail" ]; then
      rm -f "$state/$unit.fail"
      show failed 0 "$pid" 1 3
    else
      show active "$pid" "$pid" 0 0
      report 4 1 "$pid"
    fi
    ;;
  stop)
    pid=$(sed -n 's/^MainPID=//p' "$state/$unit.show" 2>/dev/null)
    [ -n "$pid" ] || pid=0
    if [ "$pid" != 0 ]; then report 1 0 "$pid"; fi
    show inactive 0 "$pid" 1 0
    ;;
  daemon-reload|enable|disable|reset-failed) ;;
  *) echo "unknown command $cmd" >&2; exit 1 ;;
esac
)sh";

// The fifth argument picks the method and the seventh names the scope: "a.scope" makes the file
// read "0::/system.slice/a.scope". With no control group file given, the call is recorded and
// succeeds without writing one.
constexpr const char* kBusctl = R"sh(#!/bin/sh
state='@STATE@'
cgroup='@CGROUP@'
echo "busctl $*" >> "$state/calls"
case "$5" in
  StartTransientUnit) [ -z "$cgroup" ] || echo "0::/system.slice/$7" > "$cgroup" ;;
  *) exit 1 ;;
esac
)sh";

// Each search starts again at the beginning, so value must not contain key, or the loop would not
// end.
std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// Without the execute bit neither a lookup on PATH nor a call by path could run the script.
void PutProgram(const std::string& path, const std::string& text) {
  WriteFileText(path, text);
  ::chmod(path.c_str(), 0755);
}

}  // namespace

FakeSystemctl::FakeSystemctl(const std::string& dir, const std::string& unit_dir, const std::string& cgroup_file)
    : dir_(dir) {
  std::filesystem::create_directories(dir_ + "/bin");
  std::filesystem::create_directories(dir_ + "/state");
  // The paths land between single quotes in the script, so they must not contain one.
  PutProgram(bin() + "/systemctl", Fill(Fill(kSystemctl, "@STATE@", dir_ + "/state"), "@UNITS@", unit_dir));
  PutProgram(bin() + "/busctl", Fill(Fill(kBusctl, "@STATE@", dir_ + "/state"), "@CGROUP@", cgroup_file));
  Clear();
}

std::vector<std::string> FakeSystemctl::Calls(bool queries) const {
  std::vector<std::string> out;
  std::istringstream in(ReadFileText(dir_ + "/state/calls"));
  for (std::string line; std::getline(in, line);) {
    // Calls of busctl start with "busctl ", so this drops only systemctl's show.
    if (!queries && line.rfind("show ", 0) == 0) continue;
    out.push_back(line);
  }
  return out;
}

void FakeSystemctl::Clear() { WriteFileText(dir_ + "/state/calls", ""); }

// The script deletes the marker when it meets it, so one start fails and the one after succeeds.
void FakeSystemctl::FailNextStart(const std::string& unit) { WriteFileText(dir_ + "/state/" + unit + ".fail", ""); }

void FakeSystemctl::Restarted(const std::string& unit) {
  // The script hands out ids from 4194400 up, so 4194399 differs from each of them. The service's
  // status file is not touched and still names the earlier reporter.
  WriteFileText(dir_ + "/state/" + unit + ".show",
                "ActiveState=active\nMainPID=4194399\nExecMainPID=4194399\nExecMainCode=0\nExecMainStatus=0\n");
}

// The script looks for this marker before it takes a process id or writes a state, which leaves
// the unit unchanged. It stays in force until turned off.
void FakeSystemctl::KillCallerOnStart(bool on) {
  const std::string marker = dir_ + "/state/kill-caller-on-start";
  if (on) {
    WriteFileText(marker, "");
  } else {
    std::filesystem::remove(marker);
  }
}

void FakeSystemctl::Run(const std::string& args) {
  // The call is recorded like those of the code under test, so a test that compares Calls may need
  // Clear after it.
  if (std::system((bin() + "/systemctl " + args + " >/dev/null 2>&1").c_str()) != 0) {
    ADD_FAILURE() << "systemctl " << args << " failed";
  }
}

}  // namespace testsupport
