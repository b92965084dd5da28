/*
 * Starts the agent as a child process and follows it from readiness to its end. StartProcess
 * creates the two events, passes their descriptor numbers through AgentEnvironment and records the
 * spawned child in a Process. WaitReady then watches the child and the ready event, Stop sets the
 * stop event, and Close kills the group and releases the descriptors.
 */
#include "cmd/windowsagent/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "cmd/windowsagent/windowsagent.h"
#include "platform/console.h"
#include "platform/osenv/descriptor.h"
#include "platform/osenv/error.h"
#include "platform/spawn.h"
#include "platform/winerror.h"

namespace windowsagent {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Also runs when StartProcess returns early: no group is set then and pidfd_ is still -1, so
// nothing is killed.
Process::~Process() { Close(); }

kit::Error Process::Stop() const { return stop_.Set(); }

kit::Error Process::WaitReady(kit::Duration limit, kit::Clock& clock) const {
  auto wake = platform::Event::Create(false);
  if (!wake.ok()) return wake.error();
  auto alarm = std::make_shared<platform::Event>(std::move(*wake));
  // The limit must run on `clock`, which poll knows nothing of, so a timer sets an event that poll
  // watches. The callback shares ownership of the event, which therefore outlives this call if the
  // callback runs late.
  kit::Timer timer = kit::AfterFunc(
      limit, [alarm] { (void)alarm->Set(); }, clock);
  pollfd p[3] = {{pidfd_, POLLIN, 0}, {ready_.handle(), POLLIN, 0}, {alarm->handle(), POLLIN, 0}};
  int rc;
  do {
    // A restart after EINTR does not lengthen the wait, since the timer keeps running.
    rc = ::poll(p, 3, -1);
  } while (rc < 0 && errno == EINTR);
  timer.Stop();
  if (rc < 0) return kit::Errorf("wait for ready fail: {}", osenv::Errno(errno));
  // The lower index wins, as in a wait on several objects.
  if (p[0].revents != 0) return kit::Errorf("collector did not become ready: wait result={}", platform::kWaitObject0);
  if (p[1].revents != 0) return {};
  return kit::Errorf("collector did not become ready: wait result={}", platform::kWaitTimeout);
}

kit::Result<uint32_t> Process::Wait() const { return platform::WaitExit(pidfd_); }

void Process::Close() {
  if (closed_) return;
  closed_ = true;
  (void)job_.Close();
  if (pidfd_ >= 0) ::close(pidfd_);
  stop_.Close();
  ready_.Close();
}

std::vector<std::string> AgentEnvironment(const std::vector<std::string>& parent, int stop_fd, int ready_fd) {
  const std::string stop_key = std::string(kStopHandleEnv) + "=";
  const std::string ready_key = std::string(kReadyHandleEnv) + "=";
  std::vector<std::string> env;
  for (const auto& e : parent) {
    std::string up = Upper(e);
    // The "=" is part of the key, so a variable whose name merely begins with one of these names
    // is kept.
    if (up.rfind(stop_key, 0) == 0 || up.rfind(ready_key, 0) == 0) continue;
    env.push_back(e);
  }
  env.push_back(stop_key + std::to_string(stop_fd));
  env.push_back(ready_key + std::to_string(ready_fd));
  // Entries that differ only in letter case keep the parent's order.
  std::stable_sort(env.begin(), env.end(),
                   [](const std::string& a, const std::string& b) { return Upper(a) < Upper(b); });
  return env;
}

kit::Result<std::unique_ptr<Process>> StartProcess(const std::string& path, const std::vector<std::string>& args,
                                                   int stderr_fd) {
  auto p = std::make_unique<Process>();
  auto stop = platform::Event::Create(false);
  if (!stop.ok()) return stop.error();
  auto ready = platform::Event::Create(false);
  if (!ready.ok()) return ready.error();
  p->stop_ = std::move(*stop);
  p->ready_ = std::move(*ready);
  kit::Result<int> null_opened = osenv::OpenDescriptor("/dev/null", O_RDWR | O_CLOEXEC);
  if (!null_opened) return null_opened.error();
  const int null_fd = *null_opened;
  platform::SpawnOptions o;
  o.path = path;
  o.args.push_back(path);
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = AgentEnvironment(platform::Environ(), p->stop_.handle(), p->ready_.handle());
  // Each pair is the child's number, then the caller's descriptor. The events keep their numbers,
  // because the environment built above already names them.
  o.fds = {{0, null_fd},
           {1, platform::HasStdout() ? 1 : null_fd},
           {2, stderr_fd},
           {p->stop_.handle(), p->stop_.handle()},
           {p->ready_.handle(), p->ready_.handle()}};
  // Makes the child's pid its group number, which Job::Group below relies on.
  o.own_group = true;
  o.kill_with_parent = true;
  auto child = platform::Spawn(o);
  ::close(null_fd);
  if (!child.ok()) return child.error();
  p->pid_ = child->pid;
  p->pidfd_ = child->pidfd;
  p->job_ = Job::Group(child->pid);
  return p;
}

}  // namespace windowsagent
