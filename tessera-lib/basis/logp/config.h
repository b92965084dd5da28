// The `logging` section of the configuration.
//
//   logging:
//     level: info            # debug, info, warning, error, critical
//     selectors: [quillapi]  # logger names whose debug records are written
//     to_stdout: false
//     to_files: true
//     files:
//       path: ""             # default: the caller's logs directory
//       name: ""             # default: the caller's base name
//       rotateeverybytes: 104857600
//       keepfiles: 10
//       permissions: 0644
//       interval: 0          # e.g. 24h; 0 is off
//       rotateonstartup: true
//     processor_trigger_value: 50000
//     monitor_trigger_value: 100
//     common_trigger_value: 20
//     output_quill_429_trigger_value: 50
//
// Plain values; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basis/logp/level.h"
#include "brisa/describe.h"
#include "kit/duration.h"

namespace logp {

// A file mode. Configuration text with a leading zero ("0644", "0o644") is
// octal, as file modes are usually written; other digits are decimal.
struct FileMode {
  uint32_t value = 0;

  constexpr FileMode() = default;
  constexpr FileMode(uint32_t v) : value(v) {}           // NOLINT(google-explicit-constructor)
  constexpr operator uint32_t() const { return value; }  // NOLINT(google-explicit-constructor)

  // Reads the text; on error ("invalid file mode '<text>'") the value is
  // left as it was.
  kit::Error Unpack(const std::string& text);
};
BRISA_DESCRIBE_AS(FileMode, Uint32, "logp.FileMode")

// Settings of the rotating file output (key `logging.files`).
struct FileConfig {
  std::string Path;                               // directory of the files
  std::string Name;                               // base name of the files
  uint64_t RotateEveryBytes = 100 * 1024 * 1024;  // size limit of one file
  uint64_t KeepFiles = 10;                        // earlier files kept
  FileMode Permissions = 0644;                    // mode of new files
  kit::Duration Interval{0};                      // time-based rotation; 0 is off
  bool RotateOnStartup = true;                    // new file at the first write
};

struct Config {
  logp::Level Level = InfoLevel;       // lowest level written
  std::vector<std::string> Selectors;  // only read at level debug
  bool ToStdout = false;
  bool ToFiles = true;  // used when ToStdout is false
  FileConfig Files;
  int64_t ProcessorTriggerValue = 50000;
  int64_t MonitorTriggerValue = 100;
  int64_t CommonTriggerValue = 20;
  int64_t OutputQuill429TriggerValue = 50;
  // Not configuration keys.
  bool AddCaller = true;
  bool Development = false;
};

BRISA_DESCRIBE_BEGIN(FileConfig, "logp.FileConfig")
  BRISA_FIELD(Path, R"(config:"path")")
  BRISA_FIELD(Name, R"(config:"name")")
  BRISA_FIELD(RotateEveryBytes, R"(config:"rotateeverybytes")")
  BRISA_FIELD(KeepFiles, R"(config:"keepfiles")")
  BRISA_FIELD(Permissions, R"(config:"permissions")")
  BRISA_FIELD(Interval, R"(config:"interval")")
  BRISA_FIELD(RotateOnStartup, R"(config:"rotateonstartup")")
BRISA_DESCRIBE_END()

BRISA_DESCRIBE_BEGIN(Config, "logp.Config")
  BRISA_FIELD(Level, R"(config:"level")")
  BRISA_FIELD(Selectors, R"(config:"selectors")")
  BRISA_FIELD(ToStdout, R"(config:"to_stdout")")
  BRISA_FIELD(ToFiles, R"(config:"to_files")")
  BRISA_FIELD(Files, R"(config:"files")")
  BRISA_FIELD(ProcessorTriggerValue, R"(config:"processor_trigger_value")")
  BRISA_FIELD(MonitorTriggerValue, R"(config:"monitor_trigger_value")")
  BRISA_FIELD(CommonTriggerValue, R"(config:"common_trigger_value")")
  BRISA_FIELD(OutputQuill429TriggerValue, R"(config:"output_quill_429_trigger_value")")
  BRISA_PRIVATE_FIELD(AddCaller)
  BRISA_PRIVATE_FIELD(Development)
BRISA_DESCRIBE_END()

// The defaults above.
Config DefaultConfig();

}  // namespace logp
