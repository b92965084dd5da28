#include "pipeline/processors/json_extract/json_extract.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <deque>
#include <vector>

#include "brisa/api.h"
#include "brisa/unquote/unquote.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/record_text.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"

namespace json_extract {

namespace {

using brisa::scan::Kind;

// Arrays nested deeper than this (the codec's own nesting limit) are not
// opened: such an array is kept as its JSON text.
constexpr size_t kMaxDepth = 4096;

bool IsInteger(std::string_view raw) {
  if (!raw.empty() && raw.front() == '-') raw.remove_prefix(1);
  if (raw.empty()) return false;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An integer as written; any other number in its shortest plain decimal
// form. A number that is no double (out of range, or malformed) stays as
// written.
std::string NumberText(std::string_view raw) {
  if (IsInteger(raw)) return std::string(raw);
  double v = 0;
  const char* end = raw.data() + raw.size();
  auto parsed = std::from_chars(raw.data(), end, v);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::string(raw);
  char buf[512];  // the longest plain form of a double is about 330 bytes
  auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (written.ec != std::errc()) return std::string(raw);
  return std::string(buf, written.ptr);
}

// The text of one value (`raw`: its JSON text).
std::string TextOf(Kind kind, std::string_view raw) {
  switch (kind) {
    case Kind::kNull:
      return "";
    case Kind::kFalse:
      return "false";
    case Kind::kTrue:
      return "true";
    case Kind::kNumber:
      return NumberText(raw);
    case Kind::kString: {
      std::string_view body = raw.substr(1, raw.size() - 2);
      std::string text;
      // An escape that cannot be undone leaves the text as written.
      if (body.find('\\') == std::string_view::npos ||
          brisa::unquote::IntoBytes(&text, body, 0, nullptr) != brisa::types::kErrOK) {
        return std::string(body);
      }
      return text;
    }
    case Kind::kObject:
    case Kind::kArray:
      return std::string(raw);
  }
  return std::string(raw);
}

// The per-thread working state of Run.
struct Scratch {
  std::vector<std::string> flattened;
  std::deque<brisa::scan::Elements> open;  // the arrays being walked, innermost last
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Appends the texts of `found` to s.flattened, arrays walked depth first.
// False when an array on the way is malformed.
bool Flatten(const Found& found, Scratch& s) {
  if (found.Kind != Kind::kArray) {
    s.flattened.push_back(TextOf(found.Kind, found.Raw));
    return true;
  }
  s.open.emplace_back(found.Raw);
  brisa::scan::Item item;
  while (!s.open.empty()) {
    if (!s.open.back().Next(&item)) {
      if (!s.open.back().err().ok()) return false;
      s.open.pop_back();
      continue;
    }
    if (item.kind == Kind::kArray && s.open.size() < kMaxDepth) {
      s.open.emplace_back(item.value);
      continue;
    }
    s.flattened.push_back(TextOf(item.kind, item.Raw()));
  }
  return true;
}

}  // namespace

kit::Error Config::Validate() const {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (NewField.empty()) return procutil::ErrNewFieldEmpty;
  if (JsonPath.empty()) return ErrJsonPathEmpty;
  return {};
}

JsonExtract::JsonExtract(Config config, const logp::AlarmLogger& log)
    : config_(std::move(config)),
      keep_source_(config_.KeepSource.value_or(false)),
      path_(config_.JsonPath),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

std::string JsonExtract::String() const {
  return fmt::format("{}=[field={}, json_path={}, new_field={}, keep_source={}]", kName, config_.Field,
                     config_.JsonPath, config_.NewField, keep_source_);
}

processors::RunResult JsonExtract::Run(message::Event* event) {
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  const int64_t at = event->IndexOf(config_.Field);
  if (at < 0) return {event, {}};
  // The value stays where it is with keep_source; the list grows only
  // after the last look at it.
  std::string source;
  const std::string_view value =
      procutil::TakeSource(contents, static_cast<size_t>(at), keep_source_, procutil::Kept::kInPlace, source);

  Scratch& s = ThreadScratch();
  std::optional<Found> found = path_.Get(value);
  const auto hidden = [&] { return procutil::HiddenValue(kName, config_.Field, value.size()); };
  const bool flattened = found && Flatten(*found, s);
  if (!flattened && hide_record_text_) {
    s.flattened.clear();
    s.open.clear();
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "jsonExtract failed, json_path {} not exist in log, {}",
                    config_.JsonPath, hidden());
    }
    log_.Errorf("json_path: {} not exist in value, {}", config_.JsonPath, hidden());
    return {event, procutil::ErrJsonPathNotExist};
  }
  if (!flattened) {
    s.flattened.clear();
    s.open.clear();
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "jsonExtract failed, json_path {} not exist in log {}",
                    config_.JsonPath, value);
    }
    log_.Errorf("json_path: {} not exist in value: {}", config_.JsonPath, value);
    return {event, procutil::ErrJsonPathNotExist};
  }
  if (s.flattened.empty()) {
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "jsonExtract failed, json_path {} flattened is empty",
                    config_.JsonPath);
    }
    log_.Errorf("flattened is empty");
    return {event, procutil::ErrFlattenedEmpty};
  }
  kit::Result<std::string> text = brisa::CompatConfig.MarshalToString(s.flattened);
  if (!text && hide_record_text_) {
    // The flattened values and the codec's error quote the value: only
    // their number is told.
    const size_t n = s.flattened.size();
    s.flattened.clear();
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "jsonExtract failed, marshal flattened: {} values fail, {}", n,
                    hidden());
    }
    log_.Errorf("marshal flattened: {} values fail, {}", n, hidden());
    return {event, procutil::ErrMarshalFlattenedFail};
  }
  if (!text) {
    const std::string list = fmt::format("[{}]", fmt::join(s.flattened, " "));
    s.flattened.clear();
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "jsonExtract failed, marshal flattened: {} fail: {}", list,
                    text.error().Message());
    }
    log_.Errorf("marshal flattened: {} fail: {}", list, text.error().Message());
    return {event, procutil::ErrMarshalFlattenedFail};
  }
  s.flattened.clear();
  contents.push_back(proto::LogContent{config_.NewField, std::move(*text)});
  return {event, {}};
}

void Register(processors::Registry& registry) { processors::RegisterUnpacked<JsonExtract, Config>(registry, kName); }

}  // namespace json_extract
