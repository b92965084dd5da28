/*
 * Runs a test's decodes in this process and again in a child process that uses the other decoder,
 * and compares the texts. The same function serves both sides: the parent computes, starts its own
 * program filtered to the current test, and reads the file that the child wrote. An environment
 * variable tells the child its role.
 */
#include "testsupport/decoders_agree.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace decoders_agree {

namespace {

constexpr char kOutVar[] = "TESSERA_DECODERS_AGREE_OUT";

// Length-prefixed texts, one after another.
std::string Pack(const std::vector<std::string>& texts) {
  // "ab" followed by "c:d" becomes "2:ab3:c:d"; with the length in front, a text may itself hold
  // colons or newlines.
  std::string out;
  for (const std::string& t : texts) out += std::to_string(t.size()) + ":" + t;
  return out;
}

std::vector<std::string> Unpack(std::string_view s) {
  std::vector<std::string> texts;
  while (!s.empty()) {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) break;
    const size_t n = std::stoul(std::string(s.substr(0, colon)));
    texts.emplace_back(s.substr(colon + 1, n));
    s.remove_prefix(colon + 1 + n);
  }
  return texts;
}

}  // namespace

void ExpectBothDecodersAgree(const std::function<Outcomes()>& compute) {
  // This comes before the skip below because the child also has BRISA_USE_OPTDEC=1 and would
  // otherwise skip without writing its outcomes.
  if (const char* out = std::getenv(kOutVar)) {
    testsupport::WriteFileText(out, Pack(compute().Texts()));
    return;
  }
  if (const char* v = std::getenv("BRISA_USE_OPTDEC"); v != nullptr && std::strcmp(v, "1") == 0) {
    GTEST_SKIP() << "BRISA_USE_OPTDEC=1: this process decodes with the document-tree decoder too";
  }
  const Outcomes here = compute();
  testsupport::TempDir dir;
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  testsupport::ChildProcess::Options o;
  // The child resolves /proc/self/exe after the fork, when it is still running this same test
  // program.
  o.args = {"/proc/self/exe", std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name()};
  o.env = {{"BRISA_USE_OPTDEC", "1"}, {kOutVar, dir / "outcomes"}};
  o.output_prefix = dir / "child";
  testsupport::ChildProcess child(o);
  ASSERT_TRUE(child.started());
  const std::optional<int> status = child.Wait(std::chrono::minutes(5));
  ASSERT_EQ(status, std::optional<int>(0))
      << testsupport::ReadFileText(dir / "child.out") << testsupport::ReadFileText(dir / "child.err");
  const std::vector<std::string> there = Unpack(testsupport::ReadFileText(dir / "outcomes"));
  // Equal sizes are required first, since the loop indexes both lists with one counter.
  ASSERT_EQ(there.size(), here.Texts().size());
  for (size_t i = 0; i < there.size(); i++) {
    EXPECT_EQ(here.Texts()[i], there[i]) << "machine code (left) and document tree (right) on " << here.Labels()[i];
  }
}

}  // namespace decoders_agree
