/*
 * Checks that a thread's id is nonempty, decimal and the same on a second call, and that another
 * thread, run while the first lives, gets a different one.
 */
#include "common/util/task_id.h"

#include <gtest/gtest.h>

#include <thread>

namespace util {
namespace {

TEST(GetTaskID, DecimalAndDistinctPerThread) {
  std::string main_id = GetTaskID();
  ASSERT_FALSE(main_id.empty());
  EXPECT_EQ(main_id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(GetTaskID(), main_id);
  std::string other;
  std::thread([&] { other = GetTaskID(); }).join();
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, main_id);
}

}  // namespace
}  // namespace util
