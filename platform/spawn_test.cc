/*
 * Runs short /bin/sh scripts through Spawn and checks which descriptors the child gets, how its
 * end is reported, and how groups, sessions and wake-ups behave. A script answers through its exit
 * code or through a Pipe mapped onto its descriptor 1. The parent drops its own write end after
 * spawning, since a read to end of file would otherwise block. The pidfd of a started child is the
 * test's to close, once the wait is over.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/event.h"

namespace platform {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    // Close-on-exec keeps unmapped ends out of the child. If a shell reading from the pipe also
    // held its write end, it would never see end of file.
    if (::pipe2(p, O_CLOEXEC) == 0) r = p[0], w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void CloseWrite() {
    ::close(w);
    // Keeps the destructor from closing the number again, when it might already belong to another
    // descriptor.
    w = -1;
  }
  // Returns only at end of file or on a read error, so call CloseWrite first.
  std::string ReadAll() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

SpawnOptions Shell(const std::string& script) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"sh", "-c", script};
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

TEST(SpawnTest, ChildGetsOnlyTheMappedDescriptors) {
  Pipe out;
  // An inheritable descriptor of the parent that is not in the map.
  auto stray = Event::Create(true);
  auto ev = Event::Create(false);
  ASSERT_TRUE(stray.ok() && ev.ok());
  // The child's 1 is the pipe, its 9 the (close-on-exec) event.
  SpawnOptions o = Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '");
  o.fds = {{1, out.w}, {9, ev->handle()}};
  auto child = Spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  out.CloseWrite();
  // ls opens the directory it lists on the lowest free descriptor (0).
  EXPECT_EQ(out.ReadAll(), "0 1 9 ");
  auto code = WaitExit(child->pidfd);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
  ::close(child->pidfd);
  // The parent's own descriptor keeps its close-on-exec flag.
  EXPECT_NE(::fcntl(ev->handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(SpawnTest, ExitStatusAndFailures) {
  struct Case {
    const char* script;
    uint32_t want;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}};
  // In the last case $$ is the shell's own pid: it dies of signal 9, reported as 128 + 9 = 137.
  for (const auto& c : cases) {
    auto child = Spawn(Shell(c.script));
    ASSERT_TRUE(child.ok());
    auto code = WaitExit(child->pidfd);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.want) << c.script;
    ::close(child->pidfd);
  }
  SpawnOptions missing = Shell("");
  missing.path = "/nonexistent/program";
  auto child = Spawn(missing);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().Message().rfind("start /nonexistent/program fail: ", 0), 0u) << child.error().Message();
}

TEST(SpawnTest, KillGroupEndsGrandchildren) {
  Pipe out;
  SpawnOptions o = Shell("sleep 1000 & echo $!; wait");
  o.fds = {{1, out.w}};
  o.own_group = true;
  o.kill_with_parent = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child.ok());
  out.CloseWrite();
  // Read byte by byte up to the newline: sleep inherits the write end, so ReadAll would block
  // until it ended.
  std::string line;
  char c;
  while (::read(out.r, &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  // Opened while sleep still runs, so it refers to that process even if the pid is reused later.
  int gfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(gfd, 0);
  EXPECT_FALSE(Exited(child->pidfd));
  ASSERT_FALSE(KillGroup(child->pid));
  auto code = WaitExit(child->pidfd);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 128u + SIGKILL);
  // A pidfd turns readable when its process ends; poll would return 0 after ten seconds.
  pollfd p{gfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);  // the grandchild ended too
  ::close(gfd);
  ::close(child->pidfd);
  // The group is gone: killing it again is not an error.
  EXPECT_FALSE(KillGroup(child->pid));
}

TEST(SpawnTest, NewSessionLeadsItsOwnSessionAndGroup) {
  Pipe out;
  // pid, process group and session of the shell, from its stat line.
  SpawnOptions o = Shell("cut -d' ' -f1,5,6 /proc/$$/stat");
  o.fds = {{1, out.w}};
  o.new_session = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  out.CloseWrite();
  const std::string id = std::to_string(child->pid);
  // A session leader's pid, group and session are equal: pid 42 gives "42 42 42".
  EXPECT_EQ(out.ReadAll(), id + " " + id + " " + id + "\n");
  EXPECT_NE(::getsid(0), child->pid);
  ASSERT_TRUE(WaitExit(child->pidfd).ok());
  ::close(child->pidfd);
}

TEST(SpawnTest, WaitExitOrWakeEndsOnTheWakeWithoutReaping) {
  auto wake = Event::Create(false);
  ASSERT_TRUE(wake.ok());
  Pipe in;
  // The child ends when its input closes.
  SpawnOptions o = Shell("read line; exit 4");
  o.fds = {{0, in.r}};
  auto child = Spawn(o);
  ASSERT_TRUE(child.ok());
  ASSERT_FALSE(wake->Set());
  auto woken = WaitExitOrWake(child->pidfd, wake->handle());
  ASSERT_TRUE(woken.ok());
  EXPECT_FALSE(woken->has_value());
  EXPECT_FALSE(Exited(child->pidfd));
  // End of file lets the shell's read return, so it goes on to exit 4.
  in.CloseWrite();
  auto never = Event::Create(false);
  ASSERT_TRUE(never.ok());
  auto ended = WaitExitOrWake(child->pidfd, never->handle());
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->value_or(0), 4u);
  ::close(child->pidfd);
}

}  // namespace
}  // namespace platform
