// A gtest fixture for the tests of a processor package: the package's
// Register runs once per test program, and processors are built by name
// from YAML settings with a recording alarm logger (testing.h).
//
//   class EditTest : public processors::testing::ProcessorTest<edit::Register> {};
//   TEST_F(EditTest, X) { auto p = Build("rename", "[{field: a, new_field: b}]"); ... }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pipeline/processors/testing.h"

namespace processors::testing {

template <void (*Register)()>
class ProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool registered = (Register(), true);
    (void)registered;
  }

  kit::Result<ProcessorPtr> Load(std::string_view name, const std::string& settings) {
    return LoadFromYaml(name, settings, log_.Logger());
  }
  // The processor, or null after a test failure that names the settings.
  ProcessorPtr Build(std::string_view name, const std::string& settings) {
    auto p = Load(name, settings);
    EXPECT_TRUE(p.ok()) << settings << ": " << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  RecordingLog log_{"processor"};
};

}  // namespace processors::testing
