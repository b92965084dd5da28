// The metric processor "processor_appender": appends a fixed set of labels
// to every time series of a metric write request.
//
//   processor_appender:
//     value: "env#$#{{$DEPLOY_ENV}}|zone#$#{{zone-id}}|team#$#{{infra}}"
//     sort_labels: true
//
// `value` lists entries separated by "|", each a label name, "#$#", and the
// value between "{{" and "}}". A value "$NAME" is the environment variable
// NAME (empty when unset); any other value is looked up as a key of the
// instance-metadata cache and stands for itself when the cache has no value
// for it. Empty entries and entries that do not split into exactly a name
// and a value are skipped. The labels are resolved once, when the processor
// is built.
//
// Run appends the labels after each series' own, without looking for names
// the series already has, and with sort_labels orders each series' labels
// by name. Run may execute on several tasks at once for different requests:
// the labels are read-only once built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/logger.h"
#include "brisa/describe.h"
#include "lib/prompbmarshal/prompbmarshal.h"
#include "pipeline/processors/processor.h"
#include "platform/osenv/env.h"

namespace label_appender {

inline constexpr std::string_view kName = "processor_appender";

struct Config {
  std::string Value;
  bool SortLabels = false;

  // "processor_appender value is empty" without `value`.
  kit::Error Validate() const;
};
BRISA_DESCRIBE_BEGIN(Config, "label_appender.Config")
  BRISA_FIELD(Value, R"(config:"value")")
  BRISA_FIELD(SortLabels, R"(config:"sort_labels")")
BRISA_DESCRIBE_END()

// The labels that a `value` text configures, in entry order; a "{{$NAME}}"
// value is the variable NAME of `ctx.env`, any other the value of
// `ctx.metadata`.
std::vector<prompbmarshal::Label> ParseLabels(std::string_view value, const processors::Context& ctx);

class ProcessorAppender final : public processors::MetricProcessor {
 public:
  static kit::Result<processors::MetricProcessorPtr> New(const config::C& tree, const processors::Context& ctx);

  processors::MetricRunResult Run(prompbmarshal::WriteRequest* request) override;
  std::string String() const override;

  const std::vector<prompbmarshal::Label>& Labels() const { return labels_; }

 private:
  ProcessorAppender(Config cfg, std::vector<prompbmarshal::Label> labels, const logp::Logger& log)
      : cfg_(std::move(cfg)), labels_(std::move(labels)), log_(log) {}

  const Config cfg_;
  const std::vector<prompbmarshal::Label> labels_;
  const logp::Logger log_;
};

// Registers "processor_appender" among the metric processors of
// `registry`.
void Register(processors::Registry& registry);

}  // namespace label_appender
