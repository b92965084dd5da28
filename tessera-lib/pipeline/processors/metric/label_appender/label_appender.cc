/*
 * Turns a configured text into a label list at build time and then copies that list onto every
 * series of each request. New unpacks and checks the settings, ParseLabels splits the text and
 * resolves each value, and Run only reads the result. A variable or metadata value that changes
 * after the build therefore has no effect on a processor already built.
 */
#include "pipeline/processors/metric/label_appender/label_appender.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/data/qcm_metadata_cache.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"
#include "platform/osenv/env.h"

namespace label_appender {

namespace {

constexpr std::string_view kEntrySeparator = "|";
constexpr std::string_view kNameSeparator = "#$#";

// The pieces of `text` between occurrences of `sep`, empty pieces included.
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep) {
  // The pieces are views into `text`, so its buffer must outlive them. There is at least one
  // piece: "a||b" gives "a", "" and "b", and an empty text gives one empty piece.
  std::vector<std::string_view> pieces;
  for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep)) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  pieces.push_back(text);
  return pieces;
}

// `text` without any occurrence of `mark`.
std::string RemoveAll(std::string_view text, std::string_view mark) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark)) {
    out.append(text.substr(0, at));
    text.remove_prefix(at + mark.size());
  }
  out.append(text);
  return out;
}

// The value a configured "{{...}}" text stands for.
std::string ResolveValue(std::string_view written, const processors::Context& ctx) {
  // The braces go first, so the "$" test below treats "{{$ENV}}" and "$ENV" alike.
  const std::string value = RemoveAll(RemoveAll(written, "{{"), "}}");
  if (value.starts_with('$')) {
    // Without an environment the value is empty, just as for an unset variable; the metadata cache
    // is not asked for "$" values.
    return ctx.env != nullptr ? ctx.env->Getenv(value.substr(1)).value_or("") : std::string();
  }
  if (ctx.metadata != nullptr) {
    std::string answer = ctx.metadata->Get(value);
    if (!answer.empty()) return answer;
  }
  return value;
}

}  // namespace

kit::Error Config::Validate() const {
  if (Value.empty()) return procutil::ErrProcessorAppenderValueEmpty;
  return {};
}

std::vector<prompbmarshal::Label> ParseLabels(std::string_view value, const processors::Context& ctx) {
  std::vector<prompbmarshal::Label> labels;
  for (std::string_view entry : SplitAll(value, kEntrySeparator)) {
    if (entry.empty()) continue;
    // Neither separator can be escaped, so a "|" or "#$#" cannot be part of a name or value:
    // "a#$#b#$#c" gives three pieces and is skipped, "plain" gives one and is skipped too.
    const std::vector<std::string_view> pieces = SplitAll(entry, kNameSeparator);
    if (pieces.size() != 2) continue;
    labels.push_back(prompbmarshal::Label{std::string(pieces[0]), ResolveValue(pieces[1], ctx)});
  }
  return labels;
}

kit::Result<processors::MetricProcessorPtr> ProcessorAppender::New(const config::C& tree,
                                                                   const processors::Context& ctx) {
  Config cfg;
  if (kit::Error err = tree.Unpack(cfg)) return kit::Errorf("fail to unpack the {} configuration: {}", kName, err);
  if (kit::Error err = cfg.Validate()) return kit::Errorf("fail to validate the {} configuration: {}", kName, err);
  std::vector<prompbmarshal::Label> labels = ParseLabels(cfg.Value, ctx);
  // std::make_unique could not reach the private constructor. The labels own their strings, so
  // they do not depend on `cfg`, which is moved away here.
  return processors::MetricProcessorPtr(new ProcessorAppender(std::move(cfg), std::move(labels), ctx.log));
}

processors::MetricRunResult ProcessorAppender::Run(prompbmarshal::WriteRequest* request) {
  // A null request is handed back as null without an error.
  if (request == nullptr) return {nullptr, {}};
  for (prompbmarshal::TimeSeries& series : request->Timeseries) {
    series.Labels.insert(series.Labels.end(), labels_.begin(), labels_.end());
    if (cfg_.SortLabels) {
      std::sort(series.Labels.begin(), series.Labels.end(),
                [](const prompbmarshal::Label& a, const prompbmarshal::Label& b) { return a.Name < b.Name; });
    }
  }
  return {request, {}};
}

std::string ProcessorAppender::String() const {
  // The doubled braces in the format print as single ones. The text shown is the configured one,
  // so resolved variable values do not appear in it.
  return fmt::format("{}=[fields={{{} {}}}]", kName, cfg_.SortLabels, cfg_.Value);
}

void Register(processors::Registry& registry) { registry.RegisterMetric(kName, ProcessorAppender::New); }

}  // namespace label_appender
