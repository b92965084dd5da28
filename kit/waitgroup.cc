/*
 * Keeps a task counter under one mutex and wakes all waiters when it reaches zero.
 */
#include "kit/waitgroup.h"

#include "kit/fatal.h"
#include "kit/fiber_internal.h"

namespace kit {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += delta;
  if (count_ < 0) kit::Fatal("negative WaitGroup counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  detail::HandOnHeldReady();
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested under the lock, so a counter raised again before this thread wakes
  // keeps it waiting.
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  detail::HandOnHeldReady();
  std::unique_lock<std::mutex> lock(mu_);
  return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace kit
