// The "deidentify" processor: sensitive values (identity numbers, phone
// numbers, bank cards, e-mail addresses, tokens and the like) found in the
// values of listed fields are masked in place, each value keeping its byte
// length.
//
//   processors:
//     - deidentify:
//         fields: [message, request]   # required: the keys whose values are examined
//         type: default                # required; only shown in the text form
//
// The rules come from the rule file carried inside the agent
// (KeelDeidentifyOMBRA.json, embedded at build time). Compiling it takes
// long (its scanners expand into hundreds of thousands of patterns), and
// chains are built per harvester, so the engine is built once per process,
// on first use, on a task of its own rather than a pooled one, and shared
// by every instance: the registry's factory holds the SharedEngine that
// Register made. The engine is safe for concurrent calls and keeps no
// per-call state, so Run may execute on any number of tasks at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/alarm_logger.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "kit/result.h"
#include "ombra/engine.h"
#include "pipeline/processors/processor.h"

namespace deidentify {

inline constexpr std::string_view kName = "deidentify";

struct Config {
  std::vector<std::string> Fields;
  std::string Type;

  // "fields is empty", then "empty config" without a type.
  kit::Error Validate() const;
  // "fields: a, b,  type: t"; empty without fields.
  std::string String() const;
};
BRISA_DESCRIBE_BEGIN(Config, "deidentify.Config")
  BRISA_FIELD(Fields, R"(config:"fields")")
  BRISA_FIELD(Type, R"(config:"type")")
BRISA_DESCRIBE_END()

// The text of the embedded rule file.
std::string_view RuleFile();

// Builds the engine of the embedded rule file: no limits, no statistics,
// no hot update, failing rules not skipped.
kit::Result<std::shared_ptr<const ombra::Engine>> BuildEmbeddedEngine();

using EngineBuilder = std::function<kit::Result<std::shared_ptr<const ombra::Engine>>()>;

// One engine, built on the first Get by a task of its own and shared
// afterwards; callers that arrive while it is being built wait for it. A
// failed build is kept and given to every caller. Safe from any thread.
class SharedEngine {
 public:
  explicit SharedEngine(EngineBuilder build = BuildEmbeddedEngine) : build_(std::move(build)) {}
  kit::Result<std::shared_ptr<const ombra::Engine>> Get();
  // How many times the engine was built (0 or 1).
  int64_t builds() const;

 private:
  EngineBuilder build_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool building_ = false;                                                    // guarded by mu_
  std::optional<kit::Result<std::shared_ptr<const ombra::Engine>>> result_;  // guarded by mu_
  int64_t builds_ = 0;                                                       // guarded by mu_
};

class Deidentify final : public processors::Processor {
 public:
  Deidentify(Config config, std::shared_ptr<const ombra::Engine> engine, const logp::AlarmLogger& log);
  processors::RunResult Run(message::Event* event) override;
  std::string String() const override;
  bool Protects() const override { return true; }

 private:
  Config config_;
  std::shared_ptr<const ombra::Engine> engine_;
  logp::CountLogger log_;
};

// The factory over a shared engine: the configuration's unpack or
// validation error as it is, then the engine's build error.
kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log, SharedEngine& engine);

// Registers "deidentify" in `registry`, with a SharedEngine of the embedded
// rule file.
void Register(processors::Registry& registry);

}  // namespace deidentify
