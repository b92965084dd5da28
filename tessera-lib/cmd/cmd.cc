#include "cmd/cmd.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "basis/config/internal.h"
#include "basis/logp/global.h"
#include "cmd/instance/run.h"
#include "common/util/pod_jitter.h"
#include "httpserver/httpserver.h"
#include "kit/duration.h"
#include "kit/quote.h"
#include "kit/version.h"

namespace cmd {
namespace {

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

// The forms with an equals sign: "-c=FILE" (the framework would read the
// value "=FILE") becomes "--c=FILE", and the switch's "-e=V" or "--e=V"
// becomes "--e=true" or "--e=false" for the texts a switch accepts (1, t,
// true, 0, f, false and their capitalised forms). An error names a switch
// value outside them.
kit::Result<std::vector<std::string>> ExpandEqualsForms(std::vector<std::string> args) {
  const std::string c = instance::kConfigFlagName;
  const std::string e(logp::kLogToStdoutFlagName);
  for (std::string& a : args) {
    if (a == "--") break;
    const std::string given = a;
    if (a.size() >= 3 && a[0] == '-' && a[1] != '-' && a[2] == '=') {
      const std::string letter = a.substr(1, 1);
      if (letter == c || letter == e) a = "--" + letter + a.substr(2);
    }
    const std::string switch_prefix = "--" + e + "=";
    if (a.rfind(switch_prefix, 0) == 0) {
      std::optional<bool> on = config::internal::ParseBoolText(std::string_view(a).substr(switch_prefix.size()));
      if (!on) {
        return kit::Errorf("invalid argument {} for -{}, --{}: a switch takes true or false", kit::Quote(given), e, e);
      }
      a = switch_prefix + (*on ? "true" : "false");
    }
  }
  return args;
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args) {
  kit::Result<std::vector<std::string>> expanded = ExpandEqualsForms(std::move(args));
  if (!expanded) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", expanded.error().Message().c_str());
    return 1;
  }
  std::vector<char*> argv{const_cast<char*>("tessera")};
  for (std::string& a : *expanded) argv.push_back(a.data());
  if (const char* bad = BadShortGroup(static_cast<int>(argv.size()), argv.data())) {
    std::fprintf(stderr, "The following argument was not expected: %s\nRun with --help for more information.\n", bad);
    return 1;
  }
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

int InitContainer(const util::PodJitterEnv& env, kit::Clock& clock) {
  const kit::TimePoint start = clock.Now();
  auto cost = [&] { env.log("init Container cost: " + kit::FormatDuration(clock.Now() - start)); };
  std::string stop;
  try {
    kit::Result<kit::Duration> slept = util::SleepRandomTimeByPodNum(env);
    if (slept) {
      cost();
      return 0;
    }
    stop = slept.error().Message();
  } catch (const std::exception& e) {
    stop = e.what();
  }
  // The wait's fatal stop: the cost line first, then the stop, as the
  // daemon set's logs show for the step.
  cost();
  env.log("init Container panic: " + stop);
  return 1;
}

std::unique_ptr<CLI::App> GenTesseraInstanceCmd() {
  auto app = std::make_unique<CLI::App>("QUILL Tessera", "tessera");
  app->set_version_flag("-v,--version", std::string(kit::VersionText()));
  app->add_option(std::string("-") + instance::kConfigFlagName + ",--" + instance::kConfigFlagName,
                  instance::ConfigPathFlag, instance::kConfigFlagHelp);
  app->add_flag_function(
         std::string("-") + std::string(logp::kLogToStdoutFlagName) + ",--" + std::string(logp::kLogToStdoutFlagName),
         [](int64_t count) { logp::SetLogToStdoutFlag(count > 0); }, std::string(logp::kLogToStdoutFlagHelp))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // "-e=false -e": the last one holds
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

int Execute(int argc, char** argv, osenv::Env& env) {
  auto app = GenTesseraInstanceCmd();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (std::optional<int> status = ParseCommandLine(*app, std::move(args))) return *status;
  CLI::App* check = app->get_subcommand("check");
  CLI::App* init = app->get_subcommand("init");
  if (check->parsed()) return instance::Check().ok() ? 0 : 1;
  if (init->parsed()) return InitContainer(util::ProcessPodJitterEnv(env), kit::SystemClock());
  return instance::Run(argc > 0 ? argv[0] : "tessera").ok() ? 0 : 1;
}

}  // namespace cmd
