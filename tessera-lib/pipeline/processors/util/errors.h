// Error values shared by the processors. Made once at process start;
// processors return them unchanged, so callers can test them with kit::Is.
#pragma once

#include <string_view>

#include "kit/errors.h"

namespace procutil {

// Alarm types the processors raise: a value that fails to parse, and the
// duplicate-key check.
inline constexpr std::string_view kParseLogFailedAlarm = "PARSE_LOG_FAILED_ALARM";
inline constexpr std::string_view kOverwriteKeyFailedAlarm = "OVERWRITE_KEY_FAILED_ALARM";

// Inline references, so each name means the same object in every file that includes this header,
// and kit::Is can compare against it. The tests also take the address of such a name and get the
// sentinel itself.
inline const kit::Error& ErrConfigNil = kit::Sentinel("config is nil");
// A url_parse configuration whose field is absent or '' fails with this. Its message gets a prefix
// about unpacking, so it does not equal the text here.
inline const kit::Error& ErrFieldEmpty = kit::Sentinel("field is empty");
inline const kit::Error& ErrMmdbPathEmpty = kit::Sentinel("mmdb_path is empty");
inline const kit::Error& ErrLanguageEmpty = kit::Sentinel("language is empty");
inline const kit::Error& ErrFormatEmpty = kit::Sentinel("format is empty");
inline const kit::Error& ErrNewFieldEmpty = kit::Sentinel("new_field is empty");
inline const kit::Error& ErrFieldsEmpty = kit::Sentinel("fields is empty");
inline const kit::Error& ErrDelimiterEmpty = kit::Sentinel("delimiter is empty");
inline const kit::Error& ErrKeysEmpty = kit::Sentinel("keys is empty");
inline const kit::Error& ErrPatternEmpty = kit::Sentinel("pattern is empty");
inline const kit::Error& ErrSplitPatternEmpty = kit::Sentinel("split_pattern is empty");
inline const kit::Error& ErrKvSplitPatternEmpty = kit::Sentinel("kv_split_pattern is empty");
inline const kit::Error& ErrFieldRegexesEmpty = kit::Sentinel("field_regexes is empty");
inline const kit::Error& ErrProcessorAppenderValueEmpty = kit::Sentinel("processor_appender value is empty");
inline const kit::Error& ErrNoMatchingValue = kit::Sentinel("no matching value");
inline const kit::Error& ErrSplitFail = kit::Sentinel("split fail");
inline const kit::Error& ErrReplaceAllFail = kit::Sentinel("replace_all fail");
inline const kit::Error& ErrCheckIgnoreMissingFail = kit::Sentinel("check ignore_missing fail");
inline const kit::Error& ErrFindAllCapturedSubstringFail = kit::Sentinel("find_all_captured_substring fail");
inline const kit::Error& ErrKeysValuesMismatch = kit::Sentinel("number of keys and values do not match");
inline const kit::Error& ErrObjectEachFail = kit::Sentinel("object_each fail");
inline const kit::Error& ErrJsonPathNotExist = kit::Sentinel("json_path not exist");
inline const kit::Error& ErrFlattenedEmpty = kit::Sentinel("flattened is empty");
inline const kit::Error& ErrMarshalFlattenedFail = kit::Sentinel("marshal flattened fail");
// The alarm url_parse raises for this failure opens with the same words but goes on with the value
// and the cause, so tell failures apart with kit::Is rather than by text.
inline const kit::Error& ErrDecodeUrlFail = kit::Sentinel("decode url fail");
// Covers bad escapes as well when url_parse does not decode first: `/a%zz` ends here without
// allow_decode and in ErrDecodeUrlFail with it.
inline const kit::Error& ErrParseUrlFail = kit::Sentinel("parse url fail");
// The URL itself has parsed by then, so the record already holds fields such as url_path and
// url_query when this is returned.
inline const kit::Error& ErrParseUrlQueryFail = kit::Sentinel("parse url query fail");
inline const kit::Error& ErrStartIndexOutOfBounds = kit::Sentinel("start index out of bounds");

}  // namespace procutil
