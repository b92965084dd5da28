/*
 * Expands a URL held in one field of a log record into separate fields of the same record. Run
 * finds the source field, takes its value out of the list or leaves it there as configured, and
 * hands the text to Expand, which optionally unescapes it, parses it and appends the components. A
 * failure is logged, raises an alarm when the logger allows one, and comes back as the error of
 * the result. The event itself is returned in every case.
 */
#include "pipeline/processors/url_parse/url_parse.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nuvex-sdk/base/http.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/url_parse/url.h"
#include "pipeline/processors/util/record_text.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"

namespace url_parse {

namespace {

// An empty component leaves no field at all. Key and value are copied, so views into short-lived
// strings may be passed.
void AppendIfSet(std::vector<proto::LogContent>& contents, std::string_view key, std::string_view value) {
  if (!value.empty()) contents.push_back(proto::LogContent{std::string(key), std::string(value)});
}

}  // namespace

kit::Error Config::Validate() const {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  return {};
}

// Switches missing from the settings count as false. The trigger value for the count logger is
// read once, here; a later change does not reach a processor already built.
UrlParse::UrlParse(Config config, const logp::AlarmLogger& log)
    : field_(std::move(config.Field)),
      allow_decode_(config.AllowDecode.value_or(false)),
      keep_source_(config.KeepSource.value_or(false)),
      parse_query_(config.ParseQuery.value_or(false)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

std::string UrlParse::String() const {
  return fmt::format("{}=[field={}, allow_decode={}, keep_source={}, parse_query={}]", kName, field_, allow_decode_,
                     keep_source_, parse_query_);
}

// `value` must not point into `contents`, whose strings may move as fields are appended. Fields
// are added as they are found, not all at the end: a decode or parse failure adds none, but a
// query failure leaves those appended before it, url_query included.
kit::Error UrlParse::Expand(std::string_view value, std::vector<proto::LogContent>& contents) const {
  // The parser's errors quote the text they stopped at: hidden reports
  // leave them out.
  const auto hidden = [&, length = value.size()] { return procutil::HiddenValue(kName, field_, length); };
  // Declared outside the branch because `value` is made to view it and is read until the end. The
  // length in hidden() was captured earlier, so it stays that of the text before decoding.
  std::string decoded;
  if (allow_decode_) {
    auto d = base::QueryUnescape(value);
    if (!d && hide_record_text_) {
      // The check gates the alarm only; the log call is made either way. The failure branches
      // below follow the same pattern.
      if (log_.IsValidToSendAlarm()) log_.AddAlarm(procutil::kParseLogFailedAlarm, "decode url fail, {}", hidden());
      log_.Errorf("decode url fail, {}", hidden());
      return procutil::ErrDecodeUrlFail;
    }
    if (!d) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "decode url fail, url is: {}, error is: {}", value,
                      d.error().Message());
      }
      log_.Errorf("decode url fail, url is: {}, error is: {}", value, d.error().Message());
      return procutil::ErrDecodeUrlFail;
    }
    decoded = std::move(*d);
    value = decoded;
  }
  auto u = Parse(value);
  if (!u && hide_record_text_) {
    if (log_.IsValidToSendAlarm()) log_.AddAlarm(procutil::kParseLogFailedAlarm, "parse url fail, {}", hidden());
    log_.Errorf("parse url fail, {}", hidden());
    return procutil::ErrParseUrlFail;
  }
  if (!u) {
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "parse url fail, url is: {}, error is: {}", value,
                    u.error().Message());
    }
    log_.Errorf("parse url fail, url is: {}, error is: {}", value, u.error().Message());
    return procutil::ErrParseUrlFail;
  }
  AppendIfSet(contents, "url_scheme", u->scheme);
  if (u->user) {
    AppendIfSet(contents, "url_username", u->user->username);
    // Unlike the other components, a password is reported even when empty, as long as its ':' was
    // there: "//u:@h" gives url_password with no text.
    if (u->user->has_password) contents.push_back(proto::LogContent{"url_password", u->user->password});
  }
  AppendIfSet(contents, "url_host", u->host);
  // The port is reported in addition, not split off: "h:80" gives url_host "h:80" and url_port
  // "80".
  AppendIfSet(contents, "url_port", Port(u->host));
  AppendIfSet(contents, "url_path", u->path);
  AppendIfSet(contents, "url_query", u->raw_query);
  if (parse_query_ && !u->raw_query.empty()) {
    auto params = ParseQuery(u->raw_query);
    if (!params && hide_record_text_) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "parse url query fail, {}, url query length is: {}", hidden(),
                      u->raw_query.size());
      }
      log_.Errorf("parse url query fail, {}, url query length is: {}", hidden(), u->raw_query.size());
      return procutil::ErrParseUrlQueryFail;
    }
    if (!params) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "parse url query fail, url query is: {}, error is: {}",
                      u->raw_query, params.error().Message());
      }
      log_.Errorf("parse url query fail, url query is: {}, error is: {}", u->raw_query, params.error().Message());
      return procutil::ErrParseUrlQueryFail;
    }
    for (Param& p : *params) {
      // A single value is written bare and repeated ones as a bracketed list: "a=1&b=2&a=3" gives
      // url_params_a "[1 3]" and url_params_b "2". ParseQuery stores a value with each name it
      // adds, so the list is not empty.
      std::string v =
          p.values.size() == 1 ? std::move(p.values.front()) : fmt::format("[{}]", fmt::join(p.values, " "));
      contents.push_back(proto::LogContent{"url_params_" + p.name, std::move(v)});
    }
  }
  AppendIfSet(contents, "url_fragment", u->fragment);
  return {};
}

processors::RunResult UrlParse::Run(message::Event* event) {
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  const int64_t at = event->IndexOf(field_);
  // A record without the field passes through unchanged and without an error. The check also keeps
  // a negative index from reaching the cast below.
  if (at < 0) return {event, {}};
  // The value is held apart: the list grows while it is parsed.
  std::string held;
  const std::string_view value =
      procutil::TakeSource(contents, static_cast<size_t>(at), keep_source_, procutil::Kept::kCopied, held);
  return {event, Expand(value, contents)};
}

void Register(processors::Registry& registry) { processors::RegisterUnpacked<UrlParse, Config>(registry, kName); }

}  // namespace url_parse
