// Processors that edit a record's content list without parsing values.
//
//   - add_kvs:                 # also "add_fields"; appends these fields
//       fields:
//         host: metadata:host        # the host name when built
//         ip: metadata:host_ip       # the host IP when built
//         home: ${HOME}              # an environment variable (empty if unset)
//         tier: 3                    # anything else as written
//   - drop_fields: {fields: [a, b]}  # removes every content keyed a or b
//   - keep_fields: {fields: [a, b]}  # removes every other content
//   - rename:                        # or the list under `fields`
//       - {field: a, new_field: b, ignore_missing: true}
//
// "drop_fields" and "keep_fields" drop a record left without contents.
// "rename" fails a record without `field` ("check ignore_missing fail") only
// when ignore_missing is false.
//
// Run may execute on several tasks at once for one instance: the processors
// keep no state between calls, and their settings are read-only once built.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/alarm_logger.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "common/proto/log.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/util/entries.h"
#include "platform/osenv/env.h"

namespace edit {

inline constexpr std::string_view kAddKvsName = "add_kvs";
inline constexpr std::string_view kAddFieldsName = "add_fields";
inline constexpr std::string_view kDropFieldsName = "drop_fields";
inline constexpr std::string_view kKeepFieldsName = "keep_fields";
inline constexpr std::string_view kRenameName = "rename";

// ---------------------------------------------------------------------------
// add_kvs / add_fields

struct AddKvsConfig {
  // Key to the value as configured (scalars as their text).
  std::map<std::string, std::string> Fields;
};
BRISA_DESCRIBE_BEGIN(AddKvsConfig, "edit.AddKvsConfig")
  BRISA_FIELD(Fields, R"(config:"fields")")
BRISA_DESCRIBE_END()

// The value that a configured value stands for: the host name or IP for
// "metadata:host" / "metadata:host_ip" from `host` (empty when null), the value of the variable NAME of
// `env` (empty when unset) for "${NAME}", else the text itself. Writes one
// information line per call to `log`. A "${NAME}" without an environment
// (`env` null) fails.
kit::Result<std::string> ResolveAddKvsValue(const std::string& key, const std::string& value, osenv::Env* env,
                                            const host::Identity* host, const logp::Logger& log);

class AddKvs final : public processors::Processor, public processors::Number {
 public:
  // Resolves the values once, the variables from `env`, the host's from
  // `host`, writing their
  // information lines through the process-wide logger "processors".
  static kit::Result<processors::ProcessorPtr> New(const config::C& tree, osenv::Env* env, const host::Identity* host,
                                                   const logp::AlarmLogger& log);

  // Appends a copy of the resolved fields, in ascending key order.
  processors::RunResult Run(message::Event* event) override;
  std::string String() const override;
  int Num() const override { return static_cast<int>(tmpl_.size()); }

 private:
  AddKvs(AddKvsConfig cfg, std::vector<proto::LogContent> tmpl, const logp::AlarmLogger& log)
      : cfg_(std::move(cfg)), tmpl_(std::move(tmpl)), log_(log) {}

  const AddKvsConfig cfg_;
  const std::vector<proto::LogContent> tmpl_;
  const logp::AlarmLogger log_;
};

// ---------------------------------------------------------------------------
// drop_fields / keep_fields

struct FieldsConfig {
  std::vector<std::string> Fields;
  // Derived by Validate: the listed keys.
  std::set<std::string, std::less<>> Set;

  // "fields is empty" without keys; then builds Set.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(FieldsConfig, "edit.FieldsConfig")
  BRISA_FIELD(Fields, R"(config:"fields")")
BRISA_DESCRIBE_END()

// Removes the contents whose keys are listed (drop_fields) or not listed
// (keep_fields); a record left without contents is dropped.
class FieldsFilter final : public processors::Processor {
 public:
  static kit::Result<processors::ProcessorPtr> New(std::string_view name, bool keep_listed, const config::C& tree,
                                                   const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  std::string String() const override;

 private:
  FieldsFilter(std::string_view name, bool keep_listed, FieldsConfig cfg, const logp::AlarmLogger& log)
      : name_(name), keep_listed_(keep_listed), cfg_(std::move(cfg)), log_(log) {}

  const std::string_view name_;
  const bool keep_listed_;
  const FieldsConfig cfg_;
  const logp::AlarmLogger log_;
};

// ---------------------------------------------------------------------------
// rename

struct RenameField {
  std::string Field;
  std::string NewField;
  std::optional<bool> IgnoreMissing;  // unset: true
};
BRISA_DESCRIBE_BEGIN(RenameField, "edit.RenameField")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(NewField, R"(config:"new_field")")
  BRISA_FIELD(IgnoreMissing, R"(config:"ignore_missing")")
BRISA_DESCRIBE_END()

struct RenameConfig {
  procutil::EntryLists<RenameField> Lists;
  // Derived by Validate: the inline list when it has entries, else the
  // keyed one; and the entries that take effect (the last per field).
  std::vector<RenameField> Chosen;
  std::vector<RenameField> Apply;

  // "fields is empty", then per entry "field is empty" and
  // "new_field is empty".
  kit::Error Validate();
};

class Rename final : public processors::Processor {
 public:
  static kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  std::string String() const override;

 private:
  Rename(RenameConfig cfg, const logp::AlarmLogger& log);

  const RenameConfig cfg_;
  logp::CountLogger log_;
};

// Registers "add_kvs", "add_fields", "drop_fields", "keep_fields" and
// "rename" in `registry`.
void Register(processors::Registry& registry);

}  // namespace edit
