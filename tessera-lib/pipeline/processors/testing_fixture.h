// A gtest fixture for the tests of a processor package: the package's
// Register runs once per test program, and processors are built by name
// from YAML settings with a recording alarm logger (testing.h).
//
//   class EditTest : public processors::testing::ProcessorTest<edit::Register> {};
//   TEST_F(EditTest, X) { auto p = Build("rename", "[{field: a, new_field: b}]"); ... }
//
// A package of one processor names it once, and builds without the name:
//
//   class KvTest : public processors::testing::ProcessorTest<kv::Register, &kv::kName> {};
//   TEST_F(KvTest, X) { auto p = Build("{field: m}"); ... }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pipeline/processors/testing.h"

namespace processors::testing {

template <void (*Register)(), const std::string_view* kProcessorName = nullptr>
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

  // The same for the package's one processor.
  kit::Result<ProcessorPtr> Load(const std::string& settings)
    requires(kProcessorName != nullptr)
  {
    return Load(*kProcessorName, settings);
  }
  ProcessorPtr Build(const std::string& settings)
    requires(kProcessorName != nullptr)
  {
    return Build(*kProcessorName, settings);
  }

  RecordingLog log_{kProcessorName != nullptr ? std::string(*kProcessorName) : std::string("processor")};
};

}  // namespace processors::testing
