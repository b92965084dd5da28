/*
 * Finds the wanted range of parts as two offsets into the value, without building a list of parts,
 * and appends that stretch as a new content. Validate establishes what the rest relies on: a
 * separator that is not empty and both bounds set and in range. Run then takes the source field,
 * lets Select measure the value, and either fails on a start beyond the parts or copies the
 * stretch out.
 */
#include "pipeline/processors/split_select/split_select.h"

#include <fmt/format.h>

#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"

namespace split_select {

namespace {

// Where parts `first` to `last` of `value` cut at `sep` lie, and how many
// parts there are. `last` beyond the last part means the last part.
struct Selection {
  size_t parts = 0;
  size_t begin = 0;
  size_t end = 0;
};

// Walks all parts even past `last`, since the caller needs the full count. "a|b|c" with 1 to 1
// gives begin 2, end 3, parts 3. `sep` must not be empty, or part_start would never advance. If
// `first` is not below parts, begin and end mean nothing.
Selection Select(std::string_view value, std::string_view sep, size_t first, size_t last) {
  Selection s;
  size_t part_start = 0;
  for (size_t part = 0;; ++part) {
    const size_t at = value.find(sep, part_start);
    const size_t part_end = at == std::string_view::npos ? value.size() : at;
    if (part == first) s.begin = part_start;
    // Moves on with each part up to `last`, so a `last` beyond the parts leaves end at the end of
    // the value.
    if (part <= last) s.end = part_end;
    if (at == std::string_view::npos) {
      s.parts = part + 1;
      return s;
    }
    part_start = at + sep.size();
  }
}

}  // namespace

// The bounds are dereferenced only after both are known to be set. An end of -1 is exempt from the
// last check, so 2 to -1 is valid.
kit::Error Config::Validate() const {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (NewField.empty()) return procutil::ErrNewFieldEmpty;
  if (Separator.empty()) return ErrSeparatorEmpty;
  if (!Index.StartIndex || !Index.EndIndex) return ErrIndexUnset;
  if (*Index.StartIndex < 0) return ErrStartIndexNegative;
  if (*Index.EndIndex < -1) return ErrEndIndexBelowLast;
  if (*Index.EndIndex != -1 && *Index.EndIndex < *Index.StartIndex) return ErrEndIndexBelowStart;
  return {};
}

SplitSelect::SplitSelect(Config config, const logp::AlarmLogger& log)
    : config_(std::move(config)),
      keep_source_(config_.KeepSource.value_or(false)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

std::string SplitSelect::String() const {
  const IndexRange& index = config_.Index;
  const std::string range = index.StartIndex && index.EndIndex
                                ? fmt::format("start_index=[{}],end_index=[{}]", *index.StartIndex, *index.EndIndex)
                                : std::string("nil");
  return fmt::format("{}=[field=[{}],new_field=[{}],separator=[{}],index=[{}],keep_source=[{}]]", kName, config_.Field,
                     config_.NewField, config_.Separator, range, keep_source_);
}

processors::RunResult SplitSelect::Run(message::Event* event) {
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  const int64_t at = event->IndexOf(config_.Field);
  if (at < 0) return {event, {}};
  // Declared at this level because value must stay readable until selected has been copied from
  // it.
  std::string source;
  const std::string_view value =
      procutil::TakeSource(contents, static_cast<size_t>(at), keep_source_, procutil::Kept::kInPlace, source);

  // Validation keeps start_index >= 0 and end_index >= -1.
  const auto first = static_cast<size_t>(*config_.Index.StartIndex);
  // SIZE_MAX is not below any part number, so Select needs no special case for -1.
  const size_t last = *config_.Index.EndIndex == -1 ? SIZE_MAX : static_cast<size_t>(*config_.Index.EndIndex);
  const Selection s = Select(value, config_.Separator, first, last);
  if (first >= s.parts) {
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "splitSelect log failed, start_index: {} out of bounds: {}", first,
                    s.parts);
    }
    log_.Errorf("start_index: {} out of bounds: {}", first, s.parts);
    return {event, procutil::ErrStartIndexOutOfBounds};
  }
  // The new content may move the list; the value is copied out first.
  std::string selected(value.substr(s.begin, s.end - s.begin));
  contents.push_back(proto::LogContent{config_.NewField, std::move(selected)});
  return {event, {}};
}

void Register(processors::Registry& registry) { processors::RegisterUnpacked<SplitSelect, Config>(registry, kName); }

}  // namespace split_select
