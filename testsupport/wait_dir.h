// A wait on the files of a directory, for tests of programs that answer
// through files.
//
//   ASSERT_TRUE(testsupport::WaitInDir(ops, [&] { return Exists(ops + "/7.yml.fail"); }));
//
// The condition is tested at once and again at every change in `dir` (and
// once a second besides, for a change deeper down), until it holds or
// `timeout` has passed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

bool WaitInDir(const std::string& dir, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(50));

}  // namespace testsupport
