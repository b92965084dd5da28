// The "geoip" processor: the IP address held in a field becomes the place
// names, ISO codes and coordinates that a local city database gives for it.
//
//   processors:
//     - geoip:
//         field: client_ip              # required: the field holding the address
//         mmdb_path: /data/city.mmdb    # required: a MaxMind DB file of the City layout
//         language: zh-CN               # the language of the names; must not be ""
//         city_field: city              # the city's name
//         province_field: province      # the first subdivision's name, and <key>_code its ISO code
//         country_field: country        # the country's name, and <key>_code its ISO code
//         longitude_field: longitude    # coordinates, with 8 digits after the point
//         latitude_field: latitude
//         allow_overwrite_keys: false   # see procutil::AllowOverwriteKeys
//         skip_overwrite_keys_validate: false
//
// An output key set to "" switches that output off (for the province and
// the country, the name and the code both). The database is opened when the
// processor is built and kept until it is dropped; a file that is missing
// or not a database fails the build.
//
// The field is removed first and stays removed on failure. Its value must be
// an IPv4 or IPv6 address and nothing else (no port, no blanks), else the
// record fails with "parse ip fail, ip is: <value>"; a failed lookup fails
// it with "read city fail, ip is: <address>, error is: <error>". Then, in
// this order: the city's name when the city has a name in the language; when
// the first subdivision has names, its name (if there is one in the
// language) and its ISO code; the same for the country; the longitude and
// the latitude (0.00000000 when the database has none, also for an address
// it does not hold). After the lookup, and when the field is missing, the
// whole record goes through the duplicate-key check.
//
// Run may be called on several tasks at once for one instance: the database
// is only read, and every call keeps its state on its own stack.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "pipeline/processors/geoip/city_reader.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/util/overwrite.h"

namespace geoip {

inline constexpr std::string_view kName = "geoip";

struct Config {
  std::string Field;
  std::string MmdbPath;
  std::string Language = "zh-CN";
  std::string CityField = "city";
  std::string ProvinceField = "province";
  std::string CountryField = "country";
  std::string LongitudeField = "longitude";
  std::string LatitudeField = "latitude";
  procutil::AllowOverwriteKeys AllowOverwriteKeys;

  // "field is empty", "mmdb_path is empty", "language is empty", in this
  // order.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(Config, "geoip.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(MmdbPath, R"(config:"mmdb_path")")
  BRISA_FIELD(Language, R"(config:"language")")
  BRISA_FIELD(CityField, R"(config:"city_field")")
  BRISA_FIELD(ProvinceField, R"(config:"province_field")")
  BRISA_FIELD(CountryField, R"(config:"country_field")")
  BRISA_FIELD(LongitudeField, R"(config:"longitude_field")")
  BRISA_FIELD(LatitudeField, R"(config:"latitude_field")")
  BRISA_FIELD(AllowOverwriteKeys, R"(config:",inline")")
BRISA_DESCRIBE_END()

class GeoIp final : public processors::Processor, public processors::Number {
 public:
  GeoIp(Config config, std::unique_ptr<CityReader> reader, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  // "geoip=[field=[<field>],mmdb_path=[<path>],language=[<language>],
  // city_field=[...],province_field=[...],country_field=[...],
  // longitude_field=[...],latitude_field=[...]]".
  std::string String() const override;
  void HideRecordText() override { hide_record_text_ = true; }
  // Always 7: city, province and its code, country and its code, longitude,
  // latitude.
  int Num() const override { return 7; }

 private:
  // Looks `value` up and appends its fields; the error is the one Run
  // returns, already reported.
  kit::Error Expand(const std::string& value, std::vector<proto::LogContent>& contents) const;
  // Reports a failed address or lookup and makes its error.
  kit::Error Fail(std::string message) const;

  const Config config_;
  const std::unique_ptr<const CityReader> reader_;
  const logp::CountLogger log_;
  // Set before the chain runs; reports then carry no record text.
  bool hide_record_text_ = false;
};

// The factory registered as "geoip".
kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log);

// Registers the factory in `registry`.
void Register(processors::Registry& registry);

}  // namespace geoip
