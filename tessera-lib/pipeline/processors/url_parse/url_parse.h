// The "url_parse" processor: the URL held in a field becomes fields named
// after its components.
//
//   processors:
//     - url_parse:
//         field: request_uri    # required: the field holding the URL
//         allow_decode: false   # query-unescape the whole value before parsing
//         keep_source: false    # keep `field` in the record
//         parse_query: false    # one field per query parameter
//
// For ftp://u:p@h:8080/a%20b?x=1&x=2&y=3#f the fields appended are, in this
// order, url_scheme=ftp, url_username=u, url_password=p, url_host=h:8080,
// url_port=8080, url_path=/a b, url_query=x=1&x=2&y=3, with parse_query
// url_params_x=[1 2] and url_params_y=3 (a parameter given once gets its
// value, one given several times its values between brackets), and
// url_fragment=f. Components that are empty are left out, except a
// password given as empty ("u:@h"). The fields are appended whether or not
// the record holds the keys already; there is no duplicate-key check.
//
// A record without `field` passes unchanged; an empty value adds nothing.
// `field` is removed first unless keep_source, and stays removed on
// failure: a bad escape with allow_decode fails the record with
// procutil::ErrDecodeUrlFail, text that is no URL (see url.h) with
// procutil::ErrParseUrlFail, and a bad query with parse_query with
// procutil::ErrParseUrlQueryFail, after the fields up to url_query.
//
// Run keeps no state of its own and may be called on several tasks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "pipeline/processors/processor.h"

namespace url_parse {

inline constexpr std::string_view kName = "url_parse";

struct Config {
  std::string Field;
  std::optional<bool> AllowDecode;
  std::optional<bool> KeepSource;
  std::optional<bool> ParseQuery;

  // "field is empty".
  kit::Error Validate() const;
};
BRISA_DESCRIBE_BEGIN(Config, "url_parse.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(AllowDecode, R"(config:"allow_decode")")
  BRISA_FIELD(KeepSource, R"(config:"keep_source")")
  BRISA_FIELD(ParseQuery, R"(config:"parse_query")")
BRISA_DESCRIBE_END()

class UrlParse final : public processors::Processor, public processors::Number {
 public:
  UrlParse(Config config, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  // "url_parse=[field=<field>, allow_decode=<bool>, keep_source=<bool>,
  // parse_query=<bool>]".
  std::string String() const override;
  void HideRecordText() override { hide_record_text_ = true; }
  // Always 10.
  int Num() const override { return 10; }

 private:
  // Parses `value` and appends its fields; the error is the one Run returns.
  kit::Error Expand(std::string_view value, std::vector<proto::LogContent>& contents) const;

  const std::string field_;
  const bool allow_decode_;
  const bool keep_source_;
  const bool parse_query_;
  const logp::CountLogger log_;
  // Set before the chain runs; reports then carry no record text.
  bool hide_record_text_ = false;
};

// Registers the factory in `registry` (processors::RegisterUnpacked).
void Register(processors::Registry& registry);

}  // namespace url_parse
