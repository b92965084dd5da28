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
#include <vector>

#include "pipeline/conditions/testing.h"
#include "pipeline/processors/testing.h"

namespace processors::testing {

// A case of the duplicate-key check run at the end of a parsing processor:
// a record in, the record out, and the error ("" when none).
struct OverwriteCase {
  std::string settings;  // added to the base settings; may be empty
  conditions::testing::Record in, want;
  std::string want_err;
};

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

  // Runs each case through a processor built from "{<base>, <settings>}":
  // the record is kept (failed or not), and a failure raises the
  // duplicate-key alarm and logs its line.
  void ExpectOverwriteChecks(const std::string& base, const std::vector<OverwriteCase>& cases)
    requires(kProcessorName != nullptr)
  {
    for (const OverwriteCase& c : cases) {
      SCOPED_TRACE(c.settings + " " + (c.in.empty() ? "" : c.in.back().second));
      log_.Clear();
      ProcessorPtr p = Build("{" + base + (c.settings.empty() ? "" : ", " + c.settings) + "}");
      ASSERT_NE(p, nullptr);
      message::Event ev = conditions::testing::MakeEvent(c.in);
      RunResult r = p->Run(&ev);
      EXPECT_EQ(r.Event, &ev);
      EXPECT_EQ(r.Err.Message(), c.want_err);
      EXPECT_EQ(conditions::testing::Contents(ev), c.want);
      if (c.want_err.empty()) {
        EXPECT_TRUE(log_.Alarms().empty());
      } else {
        EXPECT_EQ(log_.Alarms(), (std::vector<Alarm>{{"OVERWRITE_KEY_FAILED_ALARM", "error is " + c.want_err}}));
        ASSERT_FALSE(log_.Messages().empty());
        EXPECT_EQ(log_.Messages().back(), "check AllowOverwriteKeys fail: " + c.want_err);
      }
    }
  }

  RecordingLog log_{kProcessorName != nullptr ? std::string(*kProcessorName) : std::string("processor")};
};

}  // namespace processors::testing
