// For tests that read back what the global logger wrote: every record goes
// to memory while the log file stays quiet.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/logp/config.h"
#include "basis/logp/core.h"
#include "basis/logp/global.h"
#include "basis/logp/level.h"
#include "basis/logp/logger.h"
#include "kit/errors.h"
#include "testsupport/log_lines.h"

namespace logp {

// A test fixture takes it as a base beside ::testing::Test and calls Route
// in its SetUp.
class CapturedLog {
 public:
  // Configures the global logger to write every record to memory; its file
  // (file_name under logs_dir) takes only critical records.
  kit::Error Route(const std::filesystem::path& logs_dir, const std::string& file_name) {
    Config cfg = DefaultConfig();
    cfg.Files.Path = logs_dir.string();
    cfg.Files.Name = file_name;
    cfg.Level = CriticalLevel;
    return ConfigureWithOutputs(cfg, {NewOutputCore(sink_, RecordLevel::kDebug)}, osenv::Default());
  }

  // "LEVEL message" of each record written since the last Clear.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    auto lines = sink_->Lines();
    for (size_t i = seen_; i < lines.size(); ++i) {
      std::vector<std::string> cols = testsupport::LogColumns(lines[i]);
      if (cols.size() >= 5) out.push_back(cols[1] + " " + cols[4]);
    }
    return out;
  }

  // Forgets the records written so far.
  void Clear() { seen_ = sink_->Lines().size(); }

 protected:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  size_t seen_ = 0;
};

// A logger of its own, apart from the global one, that keeps every record
// (debug included) in memory; for stages that take their logger as an
// argument.
struct MemoryLogger {
  explicit MemoryLogger(std::string_view name)
      : logger(NewLoggerOver(NewOutputCore(sink, RecordLevel::kDebug)).Named(name)) {}

  // Whether some record holds `text`.
  bool Has(std::string_view text) const { return sink->Contents().find(text) != std::string::npos; }
  // How many records hold `text`.
  int Count(std::string_view text) const {
    int n = 0;
    for (const std::string& l : sink->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();  // before logger
  Logger logger;
};

}  // namespace logp
