// Decoding of the JSON texts a rule carries inside itself (the user-defined
// part, its further settings, the scrape and extra-input settings).
//
// Texts are read with the options of brisa::CompatConfig (strings copied,
// invalid UTF-8 replaced). Object keys match field names exactly first,
// then ignoring case; unknown keys are ignored; null leaves a field as it
// was. A value of the wrong type fails the whole text with the codec's
// "json: cannot unmarshal ..." error.
//
// Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/value.h"
#include "common/model/config.h"
#include "kit/errors.h"

namespace model {

// Any one JSON value, with nothing but white space after it.
kit::Error decodeJsonValue(std::string_view text, brisa::Value* out);
// A JSON object into a map (null leaves the map empty).
kit::Error decodeJsonMap(std::string_view text, std::map<std::string, brisa::Value>* out);
// A JSON array of objects (null leaves the list empty; a null element is an
// empty map).
kit::Error decodeJsonMapList(std::string_view text, std::vector<std::map<std::string, brisa::Value>>* out);
kit::Error decodeUserDefineRule(std::string_view text, UserDefineRule* out);
kit::Error decodeMoreConfig(std::string_view text, MoreConfig* out);

}  // namespace model
