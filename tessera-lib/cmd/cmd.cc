#include "cmd/cmd.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "basis/logp/global.h"
#include "cmd/instance/run.h"
#include "common/util/pod_jitter.h"
#include "httpserver/httpserver.h"
#include "kit/duration.h"

namespace cmd {
namespace {

// The plain line logger of the init command: local date and time, then the
// text, on standard error.
void StderrLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", when, text.c_str());
}

// A one-dash word of several letters is a group of one-letter options; only
// the switch -e may be grouped (-c takes the rest as its value). Anything
// else, such as "-home", is refused here instead of being read as -h.
const char* BadShortGroup(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.size() <= 2 || a[0] != '-' || a[1] == '-' || a[1] == 'c') continue;
    for (char ch : a.substr(1)) {
      if (ch != 'e') return argv[i];
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CLI::App> GenTesseraInstanceCmd() {
  auto app = std::make_unique<CLI::App>("QUILL Tessera", "tessera");
  app->set_version_flag("-v,--version", TESSERA_VERSION_TEXT);
  app->add_option(std::string("-") + instance::kConfigFlagName + ",--" + instance::kConfigFlagName,
                  instance::ConfigPathFlag, instance::kConfigFlagHelp);
  app->add_flag_function(
      std::string("-") + std::string(logp::kLogToStdoutFlagName) + ",--" + std::string(logp::kLogToStdoutFlagName),
      [](int64_t count) { logp::SetLogToStdoutFlag(count > 0); }, std::string(logp::kLogToStdoutFlagHelp));
  app->add_option(std::string("--") + instance::kHomeFlagName, instance::HomeFlag, instance::kHomeFlagHelp);
  app->add_option(std::string("--") + httpserver::kHttpprofFlagName, httpserver::HttpprofFlag,
                  httpserver::kHttpprofFlagHelp);
  app->require_subcommand(0, 1);

  // Words after a sub-command are taken and ignored; options fall through
  // to the root, so they may stand after the sub-command too.
  static std::vector<std::string> ignored_words;
  CLI::App* check = app->add_subcommand("check", "Check Tessera Status");
  check->fallthrough();
  check->add_option("words", ignored_words)->expected(0, -1);
  CLI::App* init = app->add_subcommand("init", "init Container");
  init->fallthrough();
  init->add_option("words", ignored_words)->expected(0, -1);
  return app;
}

int Execute(int argc, char** argv) {
  auto app = GenTesseraInstanceCmd();
  if (const char* bad = BadShortGroup(argc, argv)) {
    std::fprintf(stderr, "The following argument was not expected: %s\nRun with --help for more information.\n",
                 bad);
    return 1;
  }
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app->exit(e) == 0 ? 0 : 1;
  }
  CLI::App* check = app->get_subcommand("check");
  CLI::App* init = app->get_subcommand("init");
  if (check->parsed()) return instance::Check() ? 1 : 0;
  if (init->parsed()) {
    auto start = std::chrono::steady_clock::now();
    util::SleepRandomTimeByPodNum();
    StderrLine("init Container cost: " + kit::FormatDuration(std::chrono::steady_clock::now() - start));
    return 0;
  }
  return instance::Run(argc > 0 ? argv[0] : "tessera") ? 1 : 0;
}

}  // namespace cmd
