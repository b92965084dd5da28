/*
 * Runs a callable on a pthread of chosen stack size and blocks until it returns.
 */
#include "testsupport/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace testsupport {

void OnThreadWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t th;
  // The thread borrows fn by address; the join below keeps it alive long enough.
  auto* f = const_cast<std::function<void()>*>(&fn);
  int made = pthread_create(
      &th, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      f);
  // Destroyed before the check, because a failed ASSERT_EQ returns at once.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0) << "no thread of " << bytes << " bytes of stack";
  pthread_join(th, nullptr);
}

}  // namespace testsupport
