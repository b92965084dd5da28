#include "pipeline/processors/delimiter/delimiter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "common/config.h"
#include "delimiter/delimiter.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"
#include "pipeline/processors/util/overwrite_report.h"

namespace delimiter {

namespace {

// The working lists of one call, one set per thread; they keep their
// capacity from record to record.
struct Scratch {
  Scratch() {
    parts.reserve(20);
    spans.reserve(20);
  }
  std::vector<std::string_view> parts;
  std::vector<commondelimiter::Span> spans;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

kit::Error Config::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (Delimiter.empty()) return procutil::ErrDelimiterEmpty;
  if (!Quote.empty() && Delimiter.find(Quote) != std::string::npos) {
    return kit::Errorf("delimiter: {} contains quote: {}", Delimiter, Quote);
  }
  if (Keys.empty()) return procutil::ErrKeysEmpty;
  if (kit::Error err = AllowOverwriteKeys.Validate()) return err;
  if (kit::Error err = TrimValues.Validate()) return err;
  return {};
}

namespace {

// `config` with its unset preserve_others and expand_others taken from the
// agent's settings.
Config WithAgentDefaults(Config config, const common::Config& settings) {
  if (!config.PreserveOthers) config.PreserveOthers = settings.Input.Log.GlobalPreserveOthers;
  if (!config.ExpandOthers) config.ExpandOthers = settings.Input.Log.GlobalExpandOthers;
  return config;
}

}  // namespace

DelimiterProcessor::DelimiterProcessor(Config config, const processors::Context& ctx)
    : DelimiterProcessor(WithAgentDefaults(std::move(config), *ctx.settings), ctx.log) {}

DelimiterProcessor::DelimiterProcessor(Config config, const logp::AlarmLogger& log)
    : config_(std::move(config)),
      preserve_others_(config_.PreserveOthers.value_or(false)),
      expand_others_(config_.ExpandOthers.value_or(false)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())),
      keys_(config_.Keys) {}

std::string DelimiterProcessor::String() const {
  return fmt::format(
      "{}=[field=[{}],delimiter=[{}],quote=[{}],keys=[[{}]],preserve_others=[{}],expand_others=[{}],"
      "expand_key_prefix=[{}]]",
      kName, config_.Field, config_.Delimiter, config_.Quote, fmt::join(config_.Keys, " "), preserve_others_,
      expand_others_, config_.ExpandKeyPrefix);
}

int DelimiterProcessor::Num() const {
  return static_cast<int>(std::min<size_t>(config_.Keys.size(), std::numeric_limits<int>::max()));
}

processors::RunResult DelimiterProcessor::Run(message::Event* event) {
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  // The field leaves the record before parsing.
  bool checked = false;
  if (const std::optional<std::string> value = procutil::TakeField(contents, config_.Field)) {
    const bool only_new = contents.empty();
    Scratch& s = ThreadScratch();
    s.parts.clear();
    s.spans.clear();
    // Validation keeps the separator non-empty, the only failure.
    if (kit::Error err = commondelimiter::SplitWithBuffer(s.parts, s.spans, *value, config_.Delimiter, config_.Quote)) {
      return {event, err};
    }
    const std::vector<std::string>& keys = config_.Keys;
    const size_t columns = std::min(keys.size(), s.parts.size());
    contents.reserve(contents.size() + (preserve_others_ ? s.parts.size() : columns));
    // The parts lie in the value, whose final zero is readable too.
    const char* const readable_end = value->data() + value->size() + 1;
    for (size_t i = 0; i < columns; ++i) {
      procutil::AddField(contents, keys_.Text(i), procutil::FieldText(s.parts[i], readable_end), config_.TrimValues,
                         config_.AllowEmptyValues);
    }
    const bool others = s.parts.size() > keys.size() && preserve_others_;
    // Distinct keys added to a record that held only the field repeat none.
    checked = only_new && !others && keys_.distinct();
    if (others) {
      if (!expand_others_) {
        // The extra parts joined by the separator are the rest of the value
        // from the first extra part on.
        const std::string_view first = s.parts[keys.size()];
        const std::string_view rest =
            std::string_view(*value).substr(static_cast<size_t>(first.data() - value->data()));
        procutil::AddField(contents, kPreserveKey, rest, config_.TrimValues, config_.AllowEmptyValues);
      } else {
        std::string name;
        for (size_t p = keys.size(); p < s.parts.size(); ++p) {
          name = config_.ExpandKeyPrefix.empty() ? fmt::format("__column{}__", p)
                                                 : fmt::format("{}{}", config_.ExpandKeyPrefix, p);
          procutil::AddField(contents, name, s.parts[p], config_.TrimValues, config_.AllowEmptyValues);
        }
      }
    }
    // The parts refer into the value, which ends here.
    s.parts.clear();
    s.spans.clear();
  }
  if (checked) return {event, {}};
  if (kit::Error err = procutil::CheckOverwriteReported(config_.AllowOverwriteKeys, contents, log_)) {
    return {event, err};
  }
  return {event, {}};
}

void Register(processors::Registry& registry) {
  processors::RegisterUnpacked<DelimiterProcessor, Config>(registry, kName);
}

}  // namespace delimiter
