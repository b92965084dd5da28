// A gtest fixture for the tests of a processor package: the package's
// Register fills the registry of each test's agent parts, and processors are built by name
// from YAML settings with a recording alarm logger (testing_test_util.h)
// over the agent's parts in agent_ (its settings and a fake clock).
//
//   class EditTest : public processors::testing::ProcessorTest<edit::Register> {};
//   TEST_F(EditTest, X) { auto p = Build("rename", "[{field: a, new_field: b}]"); ... }
//
// A package of one processor names it once, and builds without the name:
//
//   class KvTest : public processors::testing::OneProcessorTest<kv::Register, &kv::kName> {};
//   TEST_F(KvTest, X) { auto p = Build("{field: m}"); ... }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/testing_test_util.h"
#include "testsupport/agent/parts.h"

namespace processors::testing {

// A value parsed into fields: settings added to the base settings (may be
// empty), the source field's value, and the fields appended for it.
struct ParseCase {
  std::string settings;
  std::string value;
  conditions::testing::Record want;
};

// A case of the duplicate-key check run at the end of a parsing processor:
// a record in, the record out, and the error ("" when none).
struct OverwriteCase {
  std::string settings;  // added to the base settings; may be empty
  conditions::testing::Record in, want;
  std::string want_err;
};

template <void (*Register)(Registry&)>
class ProcessorTest : public ::testing::Test {
 protected:
  explicit ProcessorTest(std::string log_name = "processor") : log_(std::move(log_name)) {
    Register(agent_.processor_registry);
  }

  kit::Result<ProcessorPtr> Load(std::string_view name, const std::string& settings) {
    return LoadFromYaml(name, settings, agent_.Processors(log_.Logger()));
  }
  // The processor, or null after a test failure that names the settings.
  ProcessorPtr Build(std::string_view name, const std::string& settings) {
    auto p = Load(name, settings);
    EXPECT_TRUE(p.ok()) << settings << ": " << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // "{<base>, <more>}", or "{<base>}" when more is empty.
  static std::string Settings(const std::string& base, const std::string& more) {
    return "{" + base + (more.empty() ? "" : ", " + more) + "}";
  }

  RecordingLog log_;
  // The agent's settings, clock and processor registry the processors are
  // built with.
  testagent::Parts agent_;
};

// The fixture of a package of one processor, named once: Load and Build
// take the settings only, and the table runners check parsing and the
// duplicate-key check.
template <void (*Register)(Registry&), const std::string_view* kProcessorName>
class OneProcessorTest : public ProcessorTest<Register> {
 protected:
  using Base = ProcessorTest<Register>;
  OneProcessorTest() : Base(std::string(*kProcessorName)) {}

  using Base::Build;
  using Base::Load;
  kit::Result<ProcessorPtr> Load(const std::string& settings) { return Base::Load(*kProcessorName, settings); }
  ProcessorPtr Build(const std::string& settings) { return Base::Build(*kProcessorName, settings); }

  // Runs each case through a processor built from "{<base>, <settings>}"
  // over the record before=1, m=<value>, after=2: it comes back without
  // error as before, after and the case's fields, and no alarm is raised.
  void ExpectParsed(const std::string& base, const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
      SCOPED_TRACE(c.settings + " " + c.value);
      ProcessorPtr p = Build(Base::Settings(base, c.settings));
      ASSERT_NE(p, nullptr);
      ExpectAppended(*p, "m", c.value, c.want);
    }
    EXPECT_TRUE(this->log_.Alarms().empty());
  }

  // Runs each case through a processor built from "{<base>, <settings>}":
  // the record is kept (failed or not), and a failure raises the
  // duplicate-key alarm and logs its line.
  void ExpectOverwriteChecks(const std::string& base, const std::vector<OverwriteCase>& cases) {
    for (const OverwriteCase& c : cases) {
      SCOPED_TRACE(c.settings + " " + (c.in.empty() ? "" : c.in.back().second));
      this->log_.Clear();
      ProcessorPtr p = Build(Base::Settings(base, c.settings));
      ASSERT_NE(p, nullptr);
      message::Event ev = conditions::testing::MakeEvent(c.in);
      RunResult r = p->Run(&ev);
      EXPECT_EQ(r.Event, &ev);
      EXPECT_EQ(r.Err.Message(), c.want_err);
      EXPECT_EQ(conditions::testing::Contents(ev), c.want);
      ExpectOverwriteReport(this->log_, c.want_err);
    }
  }
};

}  // namespace processors::testing
