/*
 * Pins down what Parse accepts and refuses, down to the exact messages and usage text, and what
 * InstallOptions derives for the generator and the service. Most cases feed Parse a word list
 * without the program name and a string stream that catches its output; the last one fills an
 * InstallOptions by hand and skips parsing.
 */
#include "deploy/windows/installer/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit/flags.h"

namespace installer {
namespace {

using Args = std::vector<std::string>;

// Each row pairs a command line with the full text of its error. The rows cover Parse's own checks
// as well as the flag parser's, such as a final "--version" without its value, and "--", after
// which "x" is positional. The run-upgrade rows give both package sources, neither, and one source
// without a CPU quota.
TEST(ParseTest, RefusalsByTable) {
  struct Case {
    Args args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "usage: tessera_installer.exe install|uninstall|upgrade [options]"},
      {{"Install"}, "unknown installer command \"Install\""},
      {{"--help"}, "unknown installer command \"--help\""},
      {{"install", "--region=r", "--endpoint", "e", "--version"}, "flag needs an argument: -version"},
      {{"uninstall", "--package", "p"}, "flag provided but not defined: -package"},
      {{"upgrade", "--cpu", "1"}, "flag provided but not defined: -cpu"},
      {{"install", "---region=r"}, "bad flag syntax: ---region=r"},
      {{"install", "--region", "r", "--endpoint="}, "--region and --endpoint are required"},
      {{"install", "--endpoint", "e"}, "--region and --endpoint are required"},
      {{"install", "--region=r", "--endpoint=e", "--continue-installation", "false"},
       "unexpected positional arguments"},
      {{"install", "--region=r", "--endpoint=e", "--to_stdout=maybe"},
       "invalid boolean value \"maybe\" for -to_stdout: parse bool \"maybe\" fail: invalid syntax"},
      {{"install", "--region=r", "--endpoint=e", "--files_keep_files=-1"},
       "invalid value \"-1\" for flag -files_keep_files: parse error"},
      {{"uninstall", "--", "x"}, "unexpected positional arguments"},
      {{"run-upgrade", "--cpu=1", "--memory=1G", "--url=https://a/p.zip", "--package", "p"},
       "upgrade worker requires service quotas and exactly one package source"},
      {{"run-upgrade", "--cpu=1", "--memory=1G"},
       "upgrade worker requires service quotas and exactly one package source"},
      {{"run-upgrade", "--memory=1G", "--package=p"},
       "upgrade worker requires service quotas and exactly one package source"},
  };
  // The arguments are printed on a mismatch, as the rows have no names.
  for (const Case& c : cases) {
    std::ostringstream messages;
    Parsed p = Parse(c.args, messages);
    EXPECT_EQ(p.error.Message(), c.error) << ::testing::PrintToString(c.args);
  }
}

// Mixes one and two dashes, and values after "=" with values in the next word; all forms must end
// up alike.
TEST(ParseTest, InstallForwardsWhatWasGiven) {
  std::ostringstream messages;
  // The "-1" after --http_port must be taken as its value, not as another flag.
  Parsed p = Parse({"install", "--region", "ap-1", "-endpoint=e.example", "--to_stdout=false", "--http_port", "-1",
                    "--secret_key", "K", "--cpu", "300%", "--directly-stop", "--files_keep_files=3"},
                   messages);
  ASSERT_FALSE(p.error) << p.error.Message();
  const InstallOptions& o = p.options.Install;
  // Settings holds just the forwarded options that were given. to_stdout appears although "false"
  // is also its default, while cpu and directly-stop are the installer's own and stay out.
  EXPECT_EQ(o.Settings, (std::map<std::string, std::string>{{"endpoint", "e.example"},
                                                            {"files_keep_files", "3"},
                                                            {"http_port", "-1"},
                                                            {"region", "ap-1"},
                                                            {"secret_key", "K"},
                                                            {"to_stdout", "false"}}));
  EXPECT_EQ(o.CPU, "300%");
  // --memory was not given, so this is the default set at registration.
  EXPECT_EQ(o.Memory, "2G");
  EXPECT_TRUE(o.DirectlyStop);
  EXPECT_FALSE(o.Continue);
  // A successful parse prints nothing.
  EXPECT_TRUE(messages.str().empty());
}

// The addresses must keep their order, since the list serves as a sequence of fallbacks.
TEST(ParseTest, RunUpgradeAccumulatesAddressesAndTakesTheWorkerName) {
  std::ostringstream messages;
  Parsed p = Parse({"run-upgrade", "--cpu=1", "--memory=1G", "--url", "https://a/1.zip", "-url=https://b/1.zip",
                    "--worker-service", "w", "--operation-path", "op"},
                   messages);
  ASSERT_FALSE(p.error) << p.error.Message();
  EXPECT_EQ(p.options.URLs, (Args{"https://a/1.zip", "https://b/1.zip"}));
  EXPECT_EQ(p.options.WorkerService, "w");
  EXPECT_EQ(p.options.Operation, "op");
}

// The uninstall listing is compared whole, the long install listing by samples.
TEST(ParseTest, HelpPrintsTheCommandsUsage) {
  std::ostringstream messages;
  Parsed p = Parse({"uninstall", "-h"}, messages);
  EXPECT_TRUE(kit::Is(p.error, kit::ErrHelp));
  // The flags are listed by name: -home comes first although -install-directory is registered
  // before it.
  EXPECT_EQ(messages.str(),
            "Usage of uninstall:\n"
            "  -home string\n    \tData directory (defaults to ProgramData/Tessera).\n"
            "  -install-directory string\n    \tProgram directory (defaults to ProgramFiles/Tessera).\n");
  std::ostringstream install;
  (void)Parse({"install", "--help"}, install);
  // rfind from position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(install.str().rfind("Usage of install:\n", 0), 0u);
  EXPECT_NE(install.str().find("  -cpu string\n    \tService CPU quota. (default \"200%\")\n"), std::string::npos);
  EXPECT_NE(install.str().find("  -files_keep_files uint\n"), std::string::npos);
  // A switch shows neither a value kind nor its "false" default.
  EXPECT_NE(install.str().find("  -to_stdout\n    \tForward to cfgsmith: to_stdout\n"), std::string::npos);
}

TEST(InstallOptionsTest, GeneratorAndServiceArguments) {
  InstallOptions o;
  o.Home = "/data/Tessera";
  o.CPU = "200%";
  o.Memory = "2G";
  // The "cpu" entry is there to be overridden by the CPU field.
  o.Settings = {{"region", "r"}, {"endpoint", "e"}, {"cpu", "1%"}, {"secret_id", "ID"}, {"secret_key", "KEY"}};
  // Arguments come in key order, and both secrets are missing from them.
  EXPECT_EQ(o.GeneratorArgs("/tmp/config-1.yml"),
            (Args{"-cpu=200%", "-endpoint=e", "-filename=/tmp/config-1.yml", "-memory=2G", "-region=r"}))
      << "secrets never on a command line";
  EXPECT_EQ(o.GeneratorEnv(), (Args{"CFGSMITH_SECRET_ID=ID", "CFGSMITH_SECRET_KEY=KEY"}));
  EXPECT_EQ(o.ServiceArgs(), (Args{"--home", "/data/Tessera", "-c", "/data/Tessera/config/tessera.yml", "--cpu", "200%",
                                   "--memory", "2G"}));
  o.URLTemplate = "https://m/{version}.zip";
  // Eight fixed elements plus the template's two.
  EXPECT_EQ(o.ServiceArgs().size(), 10u);
  o.PublicKey = "/keys/p.pem";
  Args with_key = o.ServiceArgs();
  // The key pair comes after the template pair, so it forms the last two elements.
  EXPECT_EQ(Args(with_key.end() - 2, with_key.end()), (Args{"--package-public-key", "/keys/p.pem"}));
}

}  // namespace
}  // namespace installer
