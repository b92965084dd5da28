// Error values shared by the processors. Made once at process start;
// processors return them unchanged, so callers can test them with kit::Is.
#pragma once

#include "kit/errors.h"

namespace procutil {

inline const kit::Error ErrConfigNil = kit::Error::New("config is nil");
inline const kit::Error ErrFieldEmpty = kit::Error::New("field is empty");
inline const kit::Error ErrMmdbPathEmpty = kit::Error::New("mmdb_path is empty");
inline const kit::Error ErrLanguageEmpty = kit::Error::New("language is empty");
inline const kit::Error ErrFormatEmpty = kit::Error::New("format is empty");
inline const kit::Error ErrNewFieldEmpty = kit::Error::New("new_field is empty");
inline const kit::Error ErrFieldsEmpty = kit::Error::New("fields is empty");
inline const kit::Error ErrDelimiterEmpty = kit::Error::New("delimiter is empty");
inline const kit::Error ErrKeysEmpty = kit::Error::New("keys is empty");
inline const kit::Error ErrPatternEmpty = kit::Error::New("pattern is empty");
inline const kit::Error ErrSplitPatternEmpty = kit::Error::New("split_pattern is empty");
inline const kit::Error ErrKvSplitPatternEmpty = kit::Error::New("kv_split_pattern is empty");
inline const kit::Error ErrFieldRegexesEmpty = kit::Error::New("field_regexes is empty");
inline const kit::Error ErrProcessorAppenderValueEmpty = kit::Error::New("processor_appender value is empty");
inline const kit::Error ErrNoMatchingValue = kit::Error::New("no matching value");
inline const kit::Error ErrSplitFail = kit::Error::New("split fail");
inline const kit::Error ErrReplaceAllFail = kit::Error::New("replace_all fail");
inline const kit::Error ErrCheckIgnoreMissingFail = kit::Error::New("check ignore_missing fail");
inline const kit::Error ErrFindAllCapturedSubstringFail = kit::Error::New("find_all_captured_substring fail");
inline const kit::Error ErrKeysValuesMismatch = kit::Error::New("number of keys and values do not match");
inline const kit::Error ErrObjectEachFail = kit::Error::New("object_each fail");
inline const kit::Error ErrJsonPathNotExist = kit::Error::New("json_path not exist");
inline const kit::Error ErrFlattenedEmpty = kit::Error::New("flattened is empty");
inline const kit::Error ErrMarshalFlattenedFail = kit::Error::New("marshal flattened fail");
inline const kit::Error ErrDecodeUrlFail = kit::Error::New("decode url fail");
inline const kit::Error ErrParseUrlFail = kit::Error::New("parse url fail");
inline const kit::Error ErrParseUrlQueryFail = kit::Error::New("parse url query fail");
inline const kit::Error ErrStartIndexOutOfBounds = kit::Error::New("start index out of bounds");

}  // namespace procutil
