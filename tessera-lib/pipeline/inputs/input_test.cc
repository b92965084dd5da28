/*
 * Drives the input registry with a fake input whose Start result is chosen at construction and
 * whose status text shows whether Stop reached it. The first test follows one input from
 * registration through start to stop and reads the status texts at each stage. The second runs
 * each failure in a child process, because the expected outcome is process exit.
 */
#include "pipeline/inputs/input.h"

#include <gtest/gtest.h>

#include "exit/exit.h"

namespace inputs {
namespace {

class FakeInput final : public Input {
 public:
  // The default error means a successful start; passing a real one makes Start fail after the
  // factory has succeeded.
  explicit FakeInput(kit::Error start_err = {}) : start_err_(std::move(start_err)) {}
  std::string JsonString() override { return stopped_ ? "{\"stopped\":true}" : "{}"; }
  int64_t JsonWatchNum() override { return 3; }
  std::string JsonWatchPath() override { return "[\"/var/log\"]"; }
  kit::Error Start() override { return start_err_; }
  void StartConfigs(const ConfigMap&) override {}
  void Stop() override { stopped_ = true; }
  void StopConfigs(const ConfigMap&) override {}

 private:
  kit::Error start_err_;
  bool stopped_ = false;
};

TEST(InputRegistryTest, StartsEveryInputAndServesItsStatusTexts) {
  Registry r;
  EXPECT_EQ(r.JsonInputWatchNum(), "");
  r.Register("log", []() -> kit::Result<std::shared_ptr<Input>> {
    return std::shared_ptr<Input>(std::make_shared<FakeInput>());
  });
  // Register only keeps the factory; the input can be found once StartAll has run it.
  EXPECT_EQ(r.Find("log"), nullptr);
  r.StartAll();
  ASSERT_NE(r.Find("log"), nullptr);
  EXPECT_EQ(r.Find("syslog"), nullptr);
  EXPECT_EQ(r.JsonInputWatchNum(), "log: 3\n");
  EXPECT_EQ(r.JsonInputWatchPath(), "log\n[\"/var/log\"]\n");
  EXPECT_EQ(r.JsonString(), "log\n{}\n");
  r.StopAll();
  // Stopped inputs stay listed.
  EXPECT_EQ(r.JsonString(), "log\n{\"stopped\":true}\n");
  EXPECT_EQ(r.JsonInputWatchNum(), "log: 3\n");
}

TEST(InputRegistryTest, MisuseAndFailuresAtStartAreFatalStops) {
  // The threadsafe style runs the test binary afresh for each child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* message;
    Factory factory;
    bool twice;
  };
  const Case cases[] = {
      {"input 'log' already registered",
       []() -> kit::Result<std::shared_ptr<Input>> { return std::shared_ptr<Input>(std::make_shared<FakeInput>()); },
       true},
      {"create input 'log' fail: no watcher",
       []() -> kit::Result<std::shared_ptr<Input>> { return kit::Error::New("no watcher"); }, false},
      {"start input 'log' fail: scan failed",
       []() -> kit::Result<std::shared_ptr<Input>> {
         return std::shared_ptr<Input>(std::make_shared<FakeInput>(kit::Error::New("scan failed")));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Reaching std::exit(0) means no fatal stop happened, so the exit code check fails. The
    // message is matched as a regular expression against the child's stderr.
    EXPECT_EXIT(
        {
          Registry r;
          r.Register("log", c.factory);
          if (c.twice) r.Register("log", c.factory);
          r.StartAll();
          std::exit(0);
        },
        ::testing::ExitedWithCode(agentexit::kFatalExitStatus), c.message);
  }
}

}  // namespace
}  // namespace inputs
