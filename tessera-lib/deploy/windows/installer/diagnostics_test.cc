/*
 * Tests the log wrapper, the redaction and the log opener. Most tests run an operation through the
 * real wrapper over a file kept in memory, then compare the console text, the parsed records and
 * the returned error. The in-memory file can fail after a chosen number of appends, which
 * separates a log that breaks at its start from one that breaks during the run. The opener's tests
 * use temporary directories and set the base directory through a substitute environment.
 */
#include "deploy/windows/installer/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "platform/osenv/error.h"
#include "platform/winerror.h"
#include "testsupport/temp_dir.h"
#include "testsupport/vars_env.h"

namespace installer {
namespace {

using Args = std::vector<std::string>;

// A log file in memory that fails every append after the first `good`.
class MemoryFile final : public osenv::WritableFile {
 public:
  // The text is borrowed and must outlive the file. `good` counts the appends that succeed: 0
  // fails the start record, 1 lets it through and fails the next one.
  MemoryFile(std::string* text, int good) : text_(text), good_(good) {}
  kit::Error Append(std::string_view data, size_t* written) override {
    // The count drops on each call. With good_ at 1, the first append sees 1 and succeeds, the
    // second sees 0 and fails.
    if (good_-- <= 0) {
      if (written != nullptr) *written = 0;
      return kit::Error::New("disk gone");
    }
    text_->append(data);
    if (written != nullptr) *written = data.size();
    return {};
  }
  kit::Error Sync() override { return {}; }
  kit::Error Close() override { return {}; }

 private:
  std::string* text_;
  int good_;
};

struct LoggedRun {
  std::string console;
  std::vector<nlohmann::json> records;
  kit::Error result;
};

// The default of 1000 good writes is far more than these runs need, so the log fails only where a
// test asks for it.
LoggedRun RunLogged(const Args& args, const Operation& op, int good_writes = 1000) {
  LoggedRun r;
  std::string log;
  std::ostringstream console;
  r.result = WithInstallerDiagnostics(
      args, console,
      [&]() -> kit::Result<DiagnosticLog> {
        // The wrapper destroys the file before it returns, so pointing it at the local `log` is
        // fine, and the text can be read afterwards.
        return DiagnosticLog{"/logs/installer.log", std::make_unique<MemoryFile>(&log, good_writes)};
      },
      op);
  r.console = console.str();
  std::istringstream lines(log);
  // Parsing throws on malformed JSON, so this also checks that each record is complete on its own
  // line.
  for (std::string line; std::getline(lines, line);) r.records.push_back(nlohmann::json::parse(line));
  return r;
}

TEST(DiagnosticsTest, LinesBecomeRecords) {
  LoggedRun r = RunLogged({"install", "--x"}, [](std::ostream& out) {
    out << "first\r\n"
        << "\n"
        << "<b>&\xff";
    return kit::Error();
  });
  EXPECT_FALSE(r.result);
  // The first line comes from the wrapper itself and has no record. The console keeps the raw byte
  // \xff, which only the log replaces, and the last line gains a line end.
  EXPECT_EQ(r.console, "Installer log: /logs/installer.log\nfirst\n\n<b>&\xff\n");
  // One start record, three output records and one success record.
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[0]["event"], "start");
  EXPECT_EQ(r.records[0]["command"], "install");
  EXPECT_EQ(r.records[0]["pid"], ::getpid());
  EXPECT_FALSE(r.records[0].contains("message"));
  EXPECT_EQ(r.records[1]["message"], "first");
  EXPECT_FALSE(r.records[2].contains("message")) << "an empty line has no message";
  EXPECT_EQ(r.records[3]["message"], "<b>&\xef\xbf\xbd") << "the unterminated last line, invalid UTF-8 replaced";
  EXPECT_EQ(r.records[4]["event"], "success");
  std::vector<std::string> keys;
  for (auto it = r.records[1].begin(); it != r.records[1].end(); ++it) keys.push_back(it.key());
  // The keys are time, pid, command, event and message; error_codes is absent when there are no
  // numbers.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_TRUE(r.records[0]["time"].get<std::string>().find('T') != std::string::npos);
}

// Looks at the raw log text, because parsing would turn the escapes back into "<" and ">" and hide
// the difference.
TEST(DiagnosticsTest, TheLogHoldsEscapesForMarkup) {
  std::string log;
  std::ostringstream console;
  (void)WithInstallerDiagnostics(
      {"--secret_key=S"}, console,
      [&]() -> kit::Result<DiagnosticLog> {
        return DiagnosticLog{"/l", std::make_unique<MemoryFile>(&log, 100)};
      },
      [](std::ostream& out) {
        out << "key S\n";
        return kit::Error();
      });
  // The first argument is an option and not a command word, so the command is recorded as
  // "unknown".
  EXPECT_NE(log.find("\"command\":\"unknown\""), std::string::npos);
  EXPECT_NE(log.find("key \\u003credacted\\u003e"), std::string::npos) << log;
}

TEST(DiagnosticsTest, FailuresCarryTheirErrorNumbersOnce) {
  kit::Error gone = kit::Error::WithKind(platform::kErrorServiceDoesNotExist, "no service");
  LoggedRun r = RunLogged({"uninstall"}, [&](std::ostream&) {
    // The service error appears twice, once wrapped and once directly, to show that its number is
    // recorded once, ahead of ENOENT, which comes last in the join.
    return kit::Join({kit::Errorf("open: {}", gone), gone, osenv::PathErrno("open", "/x", ENOENT)});
  });
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(kit::IsKind(r.result, platform::kErrorServiceDoesNotExist)) << "the cause stays reachable";
  EXPECT_EQ(r.records.back()["event"], "failed");
  EXPECT_EQ(r.records.back()["error_codes"], nlohmann::json::array({1060, ENOENT}));
}

TEST(DiagnosticsTest, SecretsAreRedactedEverywhere) {
  const Args args = {"install",
                     "--secret_key",
                     "TOPSECRET",
                     "--secret_id=ID\"q",
                     "--endpoint",
                     "https://user:pw@host/x",
                     "--url=https://m.example/p.zip?sig=a%2Fb&empty=",
                     "--package-url-template",
                     "https://plain.example/{version}.zip"};
  const std::vector<std::string> secrets = InstallerSecrets(args);
  // The quote in ID"q gives two forms, the user information gives "user" and "pw", and the query
  // value appears decoded and encoded.
  for (std::string want : {"TOPSECRET", "ID\"q", "ID\\\"q", "https://user:pw@host/x", "user", "pw", "a/b", "a%2Fb"}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), want), secrets.end()) << want;
  }
  for (size_t i = 1; i < secrets.size(); ++i) EXPECT_GE(secrets[i - 1].size(), secrets[i].size());
  // The template address has neither a query nor user information, so it stays readable, while
  // "user" is hidden wherever it occurs.
  EXPECT_EQ(Redact("see https://plain.example/{version}.zip and user", secrets),
            "see https://plain.example/{version}.zip and <redacted>");
  // Matching ignores word boundaries: "pw" is replaced even at the start of "pwned".
  EXPECT_EQ(Redact("pwned by https://user:pw@host/x", secrets), "<redacted>ned by <redacted>")
      << "the longer secret is replaced whole";

  LoggedRun r = RunLogged(args, [](std::ostream& out) {
    out << "using TOPSECRET and sig a/b\n";
    // The printed address equals the --url value to its last character, so a single marker
    // replaces it whole, including the host and path.
    return kit::Errorf("download https://m.example/p.zip?sig=a%2Fb&empty= fail: {}", kit::Error::New("TOPSECRET"));
  });
  EXPECT_EQ(r.console.find("TOPSECRET"), std::string::npos);
  EXPECT_NE(r.console.find("using <redacted> and sig <redacted>"), std::string::npos);
  EXPECT_EQ(r.records.back()["message"], "download <redacted> fail: <redacted>");
  EXPECT_EQ(r.result.Message(), "download <redacted> fail: <redacted>");
  EXPECT_EQ(RedactInstallerFailure(args, kit::Error::New("TOPSECRET")).Message(), "<redacted>");
}

TEST(DiagnosticsTest, LogFailures) {
  // A write failure after the start: the operation completes, the console
  // keeps its lines, and the result says what happened.
  bool ran = false;
  // One good write covers the start record. The output record then fails and the success record is
  // skipped, so the error names a single write failure.
  LoggedRun r = RunLogged(
      {"install"},
      [&](std::ostream& out) {
        ran = true;
        out << "still shown\n";
        return kit::Error();
      },
      1);
  EXPECT_TRUE(ran);
  EXPECT_NE(r.console.find("still shown"), std::string::npos);
  EXPECT_EQ(r.result.Message(),
            "operation completed, but installer diagnostics failed: write installer diagnostics: "
            "disk gone");

  // A log that cannot be started keeps the operation from running.
  ran = false;
  // With no good writes the start record itself fails, so the operation must not be called.
  r = RunLogged(
      {"install"},
      [&](std::ostream&) {
        ran = true;
        return kit::Error();
      },
      0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.result.Message().rfind("initialize installer diagnostics; operation was not started: ", 0), 0u);

  // The base directory must be absolute.
  testsupport::VarsEnv env;
  // Both variables are set, so the test holds whether or not it runs as root.
  env.Set("ProgramData", "relative");
  env.Set("LOCALAPPDATA", "relative");
  std::ostringstream console;
  ran = false;
  kit::Error err = WithInstallerDiagnostics(
      {"install"}, console, [&] { return OpenInstallerDiagnostics(env); },
      [&](std::ostream&) {
        ran = true;
        return kit::Error();
      });
  EXPECT_FALSE(ran);
  EXPECT_EQ(err.Message(),
            "initialize installer diagnostics; operation was not started: installer diagnostics base directory must "
            "be absolute");
}

TEST(DiagnosticsTest, OpensANewProtectedLog) {
  testsupport::TempDir tmp("diag");
  testsupport::VarsEnv env;
  // Root's logs go under ProgramData and other users' under LOCALAPPDATA, so the variable set
  // depends on who runs the test.
  env.Set(::geteuid() == 0 ? "ProgramData" : "LOCALAPPDATA", tmp.path());
  auto a = OpenInstallerDiagnostics(env);
  auto b = OpenInstallerDiagnostics(env);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  // Both names carry the same process id and often the same second, so the random part has to tell
  // them apart.
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.rfind(tmp / "Tessera/installer-logs/installer-", 0), 0u) << a->path;
  auto info = osenv::Default().Stat(tmp / "Tessera/installer-logs");
  ASSERT_TRUE(info.ok());
  // Neither group nor others may have any access to the logs directory.
  EXPECT_EQ(info->mode & 077, 0u);

  // A linked logs directory is refused.
  testsupport::TempDir other("diag");
  // The link leads to an existing directory, so a check that followed it would find nothing wrong;
  // only looking at the link itself refuses it.
  ASSERT_EQ(::symlink(other.path().c_str(), (other / "Tessera").c_str()), 0);
  env.Set(::geteuid() == 0 ? "ProgramData" : "LOCALAPPDATA", other.path());
  EXPECT_EQ(OpenInstallerDiagnostics(env).error().Message(),
            "installer diagnostics directory must not be a reparse point: " + other / "Tessera");
}

}  // namespace
}  // namespace installer
