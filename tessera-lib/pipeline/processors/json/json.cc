#include "pipeline/processors/json/json.h"

#include <algorithm>
#include <limits>

#include "brisa/scan/scan.h"
#include "brisa/unquote/unquote.h"
#include "common/config.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/record_text.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"
#include "pipeline/processors/util/overwrite_report.h"

namespace jsonproc {

namespace {

// The hint after an object of n members: n rounded up to a multiple of 5.
uint32_t HintFor(size_t n) {
  const size_t rounded = (n + 4) / 5 * 5;
  return static_cast<uint32_t>(std::min<size_t>(rounded, std::numeric_limits<uint32_t>::max()));
}

// The configured first hint; a negative setting counts as none.
uint32_t InitialHint(const common::Config& settings) {
  const int64_t v = settings.Input.Log.JSONInitialFieldCapacity;
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

kit::Error Config::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (kit::Error err = AllowOverwriteKeys.Validate()) return err;
  if (kit::Error err = TrimKeys.Validate()) return err;
  return TrimValues.Validate();
}

JsonProcessor::JsonProcessor(Config config, const logp::AlarmLogger& log, uint32_t hint)
    : config_(std::move(config)), log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())), hint_(hint) {}

JsonProcessor::JsonProcessor(Config config, const processors::Context& ctx)
    : JsonProcessor(std::move(config), ctx.log, InitialHint(*ctx.settings)) {}

std::string JsonProcessor::String() const { return fmt::format("{}=[field=[{}]]", kName, config_.Field); }

int JsonProcessor::Num() const {
  return static_cast<int>(std::min<uint32_t>(hint_.load(std::memory_order_relaxed), std::numeric_limits<int>::max()));
}

kit::Error JsonProcessor::Expand(std::string_view value, std::vector<proto::LogContent>& contents) {
  const size_t before = contents.size();
  // Room for as many members as the last object had; no object has more
  // members than a quarter of its bytes, whatever the setting says.
  contents.reserve(before + std::min<size_t>(hint_.load(std::memory_order_relaxed), value.size() / 4 + 1));
  brisa::scan::Members members(value);
  brisa::scan::Item m;
  std::string unescaped;
  while (members.Next(&m)) {
    const std::string_view key = config_.TrimKeys.Trim(m.name);
    if (key.empty()) continue;
    std::string_view v = m.value;
    if (m.kind == brisa::scan::Kind::kString && m.escaped) {
      unescaped.clear();
      // An escape that cannot be undone leaves the text as written.
      if (brisa::unquote::IntoBytes(&unescaped, m.value, 0, nullptr) == brisa::types::kErrOK) v = unescaped;
    }
    v = config_.TrimValues.Trim(v);
    if (v.empty() && !config_.AllowEmptyValues) continue;
    contents.push_back(proto::LogContent{std::string(key), std::string(v)});
  }
  if (const kit::Error& err = members.err()) {
    contents.erase(contents.begin() + static_cast<std::ptrdiff_t>(before), contents.end());
    return err;
  }
  hint_.store(HintFor(contents.size() - before), std::memory_order_relaxed);
  return {};
}

processors::RunResult JsonProcessor::Run(message::Event* event) {
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  if (const int64_t at = event->IndexOf(config_.Field); at >= 0) {
    // The field leaves the record before parsing and stays out on failure.
    std::string held;
    const std::string_view value =
        procutil::TakeSource(contents, static_cast<size_t>(at), /*keep_source=*/false, procutil::Kept::kInPlace, held);
    if (kit::Error err = Expand(value, contents); err && hide_record_text_) {
      // The scanner's error may quote the text it stopped at: it is left out.
      const std::string hidden = procutil::HiddenValue(kName, config_.Field, value.size());
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "json parsed failed\uff0c{}", hidden);
      }
      log_.Errorf("ObjectEach fail, {}", hidden);
      return {event, procutil::ErrObjectEachFail};
    } else if (err) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "json parsed failed\uff0clog is: {}, error is: {}", value,
                      err.Message());
      }
      log_.Errorf("ObjectEach fail, value is: {}, error is: {}", value, err.Message());
      return {event, procutil::ErrObjectEachFail};
    }
  }
  // The alarm is raised on every failure: the alarm buffer folds repeats
  // into a count.
  return {event, procutil::CheckOverwriteReported(config_.AllowOverwriteKeys, contents, log_,
                                                  procutil::OverwriteAlarm::kAlways)};
}

void Register(processors::Registry& registry) { processors::RegisterUnpacked<JsonProcessor, Config>(registry, kName); }

}  // namespace jsonproc
