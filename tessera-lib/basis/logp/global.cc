/*
 * Holds the process-wide logger state and replaces it when logging is configured. InitWithConfig
 * checks the settings, merges in the caller's path and name and publishes the trigger values;
 * ConfigureWithOutputs then builds the output, the debug filter and the extra cores into a new
 * state and swaps it in atomically. Readers take a snapshot, so a reader sees either the old state
 * or the new one, not a mixture.
 */
#include "basis/logp/global.h"

#include <algorithm>
#include <cctype>

#include "basis/file/rotator.h"
#include "basis/logp/stdlog.h"

namespace logp {

namespace {

// The installed logging state; replaced whole, never changed in place.
struct CoreLogger {
  std::set<std::string> selectors;
  Logger root;    // unnamed, over the configured cores
  Logger logger;  // the result of L()
  RecordLevel level = RecordLevel::kInfo;
};

std::atomic<std::shared_ptr<const CoreLogger>>& State() {
  // A function-local static so that loggers made during static
  // initialisation find the discarding state already in place.
  static std::atomic<std::shared_ptr<const CoreLogger>> state{std::make_shared<const CoreLogger>()};
  return state;
}

std::atomic<bool> g_to_stdout_flag{false};

// Lets an output core write to a rotator. It owns the rotator, which therefore lives as long as
// something still holds this sink.
class RotatorSink final : public WriteSyncer {
 public:
  explicit RotatorSink(std::unique_ptr<basisfile::Rotator> r) : rotator_(std::move(r)) {}
  kit::Error Write(std::string_view line) override { return rotator_->Write(line); }
  kit::Error Sync() override { return rotator_->Sync(); }

 private:
  std::unique_ptr<basisfile::Rotator> rotator_;
};

std::string Trim(std::string_view s) {
  // isspace is undefined for negative char values, so bytes above 0x7F must pass through unsigned
  // char.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// ToStdout wins over ToFiles, and then no rotator is made. With neither set there is nowhere to
// write, and the configuration is refused.
kit::Result<std::shared_ptr<Core>> BuildOutput(const Config& cfg, RecordLevel level, osenv::Env& env) {
  if (cfg.ToStdout) return NewOutputCore(StdoutSink(), level);
  if (!cfg.ToFiles) return kit::Error::New("invalid log output configuration");
  // An empty Path leaves the bare name, without a leading slash that would point at the root
  // directory.
  std::string path = cfg.Files.Path.empty() ? cfg.Files.Name : cfg.Files.Path + "/" + cfg.Files.Name;
  auto rotator = basisfile::NewFileRotator(
      path, env,
      {basisfile::MaxSizeBytes(cfg.Files.RotateEveryBytes), basisfile::MaxBackups(cfg.Files.KeepFiles),
       basisfile::Permissions(cfg.Files.Permissions), basisfile::Interval(cfg.Files.Interval),
       basisfile::RotateOnStartup(cfg.Files.RotateOnStartup)});
  if (!rotator) return kit::Errorf("failed to create file rotator: {}", rotator.error());
  return NewOutputCore(std::make_shared<RotatorSink>(std::move(*rotator)), level);
}

// Refuses zero only; negative values pass. With several zeros, the first in the order below is the
// one reported.
kit::Error CheckTriggerValues(const Config& cfg) {
  const std::pair<const char*, int64_t> values[] = {
      {"processor_trigger_value", cfg.ProcessorTriggerValue},
      {"monitor_trigger_value", cfg.MonitorTriggerValue},
      {"common_trigger_value", cfg.CommonTriggerValue},
      {"output_quill_429_trigger_value", cfg.OutputQuill429TriggerValue},
  };
  for (const auto& [key, v] : values) {
    if (v == 0) return kit::Errorf("invalid logging.{}: 0, it must not be 0", key);
  }
  return {};
}

}  // namespace

Config DefaultConfig() { return Config{}; }

void SetLogToStdoutFlag(bool on) { g_to_stdout_flag.store(on); }
bool LogToStdoutFlag() { return g_to_stdout_flag.load(); }

kit::Error InitWithConfig(Config cfg, std::string& logs_path, std::string& base_name, bool ignore_stdout_flag,
                          osenv::Env& env) {
  // Comes before any assignment, so a zero trigger value leaves the caller's strings and the
  // published values as they were.
  if (kit::Error err = CheckTriggerValues(cfg)) return err;
  // The flag can only switch standard output on; a ToStdout set in the configuration holds even
  // when the flag is ignored.
  if (!ignore_stdout_flag && LogToStdoutFlag()) cfg.ToStdout = true;
  if (!cfg.Files.Path.empty()) {
    logs_path = cfg.Files.Path;
  } else {
    cfg.Files.Path = logs_path;
  }
  if (!cfg.Files.Name.empty()) {
    base_name = cfg.Files.Name;
  } else {
    cfg.Files.Name = base_name;
  }
  ProcessorTriggerValue.store(cfg.ProcessorTriggerValue);
  MonitorTriggerValue.store(cfg.MonitorTriggerValue);
  CommonTriggerValue.store(cfg.CommonTriggerValue);
  OutputQuill429TriggerValue.store(cfg.OutputQuill429TriggerValue);
  return Configure(cfg, env);
}

kit::Error Configure(const Config& cfg, osenv::Env& env) { return ConfigureWithOutputs(cfg, {}, env); }

kit::Error ConfigureWithOutputs(const Config& cfg, std::vector<std::shared_ptr<Core>> extra_cores, osenv::Env& env) {
  RecordLevel level = cfg.Level.ToRecordLevel();
  // Built before anything is installed: a failure returns here with the current state and the
  // stdlog switch untouched.
  auto output = BuildOutput(cfg, level, env);
  if (!output) return kit::Errorf("failed to build log output: {}", output.error());

  auto next = std::make_shared<CoreLogger>();
  next->level = level;
  std::shared_ptr<Core> core = std::move(*output);
  bool stdlog = false;
  // Selectors count at debug level alone. At info, even * neither filters nor turns stdlog on.
  if (cfg.Level == DebugLevel && !cfg.Selectors.empty()) {
    for (const auto& s : cfg.Selectors) next->selectors.insert(Trim(s));
    stdlog = next->selectors.count("stdlog") > 0 || next->selectors.count("*") > 0;
    core = NewSelectiveCore(next->selectors, std::move(core));
  }
  // Called with false as well, so that a setting left by an earlier configuration is switched off
  // again.
  SetStdLogEnabled(stdlog);

  // The configured output joins last and is already wrapped by the filter, so the selectors do not
  // apply to the extra cores.
  extra_cores.push_back(std::move(core));
  core = extra_cores.size() == 1 ? std::move(extra_cores.front()) : NewMultiCore(std::move(extra_cores));
  next->root = NewLoggerOver(std::move(core)).WithOptions(AddCaller(cfg.AddCaller), Development(cfg.Development));
  next->logger = next->root.Named("");

  // The old outputs are flushed before the swap; a failed flush does not keep the new state from
  // being installed.
  std::shared_ptr<const CoreLogger> old = State().load();
  (void)old->root.Sync();
  State().store(std::move(next));
  return {};
}

// The loaded pointer keeps the snapshot alive until the logger has been copied out, so a swap at
// the same moment cannot free it midway.
Logger RootLogger() { return State().load()->root; }

Logger L() { return State().load()->logger; }

kit::Error Sync() { return State().load()->root.Sync(); }

}  // namespace logp
