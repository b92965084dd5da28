/*
 * Polls a condition between directory events, falling back to one-second waits when no watch can
 * be set up.
 */
#include "testsupport/wait_dir.h"

#include "kit/chan.h"
#include "kit/timer.h"
#include "platform/notify/notify.h"

namespace testsupport {

bool WaitInDir(const std::string& dir, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto notifier = notify::NewDirNotifier();
  // Watching starts before the first test, so a change made right after that test still raises an
  // event.
  const bool watching = notifier.ok() && (*notifier)->Add(dir).ok();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    if (watching) {
      kit::Select(kit::RecvCase((*notifier)->Events(), [] {}),
                  kit::RecvCase(kit::After(std::chrono::seconds(1)), [] {}));
    } else {
      (void)kit::After(std::chrono::seconds(1)).Recv();
    }
    // Tested after each wait, even one that ends past the deadline.
    held = done();
  }
  if (notifier.ok()) (void)(*notifier)->Close();
  return held;
}

}  // namespace testsupport
