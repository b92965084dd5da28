/*
 * Replaces the address in one field of a log record with the place fields a city database gives
 * for it. New unpacks the settings, opens the database and hands both to a GeoIp, which keeps them
 * unchanged for its life. Run takes the field out of the record; Expand parses and looks up the
 * value, then appends the results to the same contents. A failure ends Run there, before the
 * duplicate-key check, while a missing field skips only the lookup.
 */
#include "pipeline/processors/geoip/geoip.h"

#include <fmt/format.h>

#include "common/host/ip.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/record_text.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"
#include "pipeline/processors/util/overwrite_report.h"

namespace geoip {

namespace {

void Add(std::vector<proto::LogContent>& contents, std::string_view key, std::string value) {
  contents.push_back(proto::LogContent{std::string(key), std::move(value)});
}

// The region's name (when it has one in the language) under `key` and its
// ISO code under `key` + "_code"; nothing for an empty key or a region
// without names.
void AddRegion(std::vector<proto::LogContent>& contents, const std::string& key, Region& region) {
  if (key.empty() || !region.Named) return;
  if (region.Name) Add(contents, key, std::move(*region.Name));
  // Added even when the code is "", so a region with names but no ISO code still gives the key.
  // The name can be absent while the code is present, never the reverse unless the code is empty.
  Add(contents, key + "_code", std::move(region.IsoCode));
}

// Fixed notation, rounded to eight decimals: -13.405 becomes "-13.40500000" and 1e-9 becomes
// "0.00000000".
std::string Coordinate(double value) { return fmt::format("{:.8f}", value); }

}  // namespace

kit::Error Config::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (MmdbPath.empty()) return procutil::ErrMmdbPathEmpty;
  if (Language.empty()) return procutil::ErrLanguageEmpty;
  return AllowOverwriteKeys.Validate();
}

// The trigger value is loaded once, here; changing it later does not affect this instance's log
// counter.
GeoIp::GeoIp(Config config, std::unique_ptr<CityReader> reader, const logp::AlarmLogger& log)
    : config_(std::move(config)),
      reader_(std::move(reader)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

std::string GeoIp::String() const {
  return fmt::format(
      "{}=[field=[{}],mmdb_path=[{}],language=[{}],city_field=[{}],province_field=[{}],country_field=[{}],"
      "longitude_field=[{}],latitude_field=[{}]]",
      kName, config_.Field, config_.MmdbPath, config_.Language, config_.CityField, config_.ProvinceField,
      config_.CountryField, config_.LongitudeField, config_.LatitudeField);
}

// The alarm depends on IsValidToSendAlarm and the log line on the counter's sampling, but the
// caller gets the error every time.
kit::Error GeoIp::Fail(std::string message) const {
  if (log_.IsValidToSendAlarm()) log_.AddAlarm(procutil::kParseLogFailedAlarm, "{}", message);
  log_.Errorf("{}", message);
  return kit::Errorf("{}", message);
}

kit::Error GeoIp::Expand(const std::string& value, std::vector<proto::LogContent>& contents) const {
  const std::optional<host::IPAddr> ip = host::ParseIP(value);
  // Must come before the plain test below, which prints the value; the hidden form is given only
  // its size.
  if (!ip && hide_record_text_) {
    return Fail(fmt::format("parse ip fail, {}", procutil::HiddenValue(kName, config_.Field, value.size())));
  }
  if (!ip) return Fail(fmt::format("parse ip fail, ip is: {}", value));
  kit::Result<City> city = reader_->Lookup(*ip, config_.Language);
  if (!city.ok() && hide_record_text_) {
    return Fail(fmt::format("read city fail, {}, error is: {}",
                            procutil::HiddenValue(kName, config_.Field, value.size()), city.error().Message()));
  }
  if (!city.ok()) {
    return Fail(fmt::format("read city fail, ip is: {}, error is: {}", ip->String(), city.error().Message()));
  }
  if (!config_.CityField.empty() && city->CityName) Add(contents, config_.CityField, std::move(*city->CityName));
  AddRegion(contents, config_.ProvinceField, city->Province);
  AddRegion(contents, config_.CountryField, city->Country);
  if (!config_.LongitudeField.empty()) Add(contents, config_.LongitudeField, Coordinate(city->Longitude));
  if (!config_.LatitudeField.empty()) Add(contents, config_.LatitudeField, Coordinate(city->Latitude));
  return {};
}

processors::RunResult GeoIp::Run(message::Event* event) {
  // An event without a log wrapper passes through with no error.
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  // The field leaves the record before the lookup and stays out on failure.
  if (const std::optional<std::string> value = procutil::TakeField(contents, config_.Field)) {
    if (kit::Error err = Expand(*value, contents)) return {event, err};
  }
  if (kit::Error err = procutil::CheckOverwriteReported(config_.AllowOverwriteKeys, contents, log_)) {
    return {event, err};
  }
  return {event, {}};
}

kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log) {
  Config config;
  // A failed Validate surfaces here too, so no database is opened for settings that break its
  // rules.
  if (kit::Error err = tree.Unpack(config)) return kit::Errorf("fail to unpack the {} configuration: {}", kName, err);
  auto reader = CityReader::Open(config.MmdbPath);
  if (!reader.ok()) return kit::Errorf("fail to open geoip mmdb database: {}: {}", config.MmdbPath, reader.error());
  return processors::ProcessorPtr(std::make_unique<GeoIp>(std::move(config), std::move(*reader), log));
}

void Register(processors::Registry& registry) {
  registry.Register(kName, [](const config::C& tree, const processors::Context& ctx) { return New(tree, ctx.log); });
}

}  // namespace geoip
