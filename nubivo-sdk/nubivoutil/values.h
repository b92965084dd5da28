// Value utilities of the SDK over its dynamic values (nlohmann::ordered_json:
// a request or answer record is an object whose members keep the record's
// field order): deep copies, reading and writing by path, text dumps, dotted
// look-ups in decoded answers and masked copies of parameters for debug
// logs.
//
// Every function works only on its arguments and is safe from any number
// of threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/result.h"

namespace nubivoutil {

using Json = nlohmann::ordered_json;

// A deep copy (the dynamic values own their members).
inline Json CopyOf(const Json& v) { return v; }

// The values a JMESPath expression selects in v, as a list: nothing gives
// the empty list, a selected list gives its elements, an empty object
// nothing, any other value a list of one. Supported expressions: field
// names (dotted), "[n]" (negative counts from the end), "[]" (flatten),
// "[*]" and "*" (projections) and "a || b".
kit::Result<std::vector<Json>> ValuesAtPath(const Json& v, std::string_view path);

// Writes `value` at every place the dotted path reaches ("a.b[0].c",
// "a.*.c", "a.b[]", alternatives joined by "||"; names match without
// regard to case). A null value clears the place. Places that do not exist
// are not made, except that a null member on the way becomes an object.
void SetValueAtPath(Json& v, std::string_view path, const Json& value);

// Indented text dumps: objects as "{" with one "name: value" line per
// member (null members left out) and "}", lists in brackets (spread over
// lines beyond three elements), texts quoted, binary as "<binary> len n".
std::string Prettify(const Json& v);
// As Prettify, but every member line ends with ",", so an empty line comes
// before the closing brace. Members named in `sensitive` print
// "<sensitive>".
std::string StringValue(const Json& v, const std::vector<std::string>& sensitive = {});

// The value at a dotted key ("ResponseMetadata.Error.Code"); a number step
// indexes an array. A missing or null member, or an index out of range,
// gives none; a step into an array that is not a number is an error.
kit::Result<std::optional<Json>> ObtainSdkValue(std::string_view key_pattern, const Json& v);

// Query parameters for debug logs: name -> value as written (still
// encoded), "Action" and "Version" left out, the value "****" when the name
// contains a sensitive word or is a secret name (IsSecretName), in any
// letter case. None when `enabled` is off.
std::optional<std::map<std::string, std::string>> ParameterToMap(std::string_view query,
                                                                 const std::vector<std::string>& sensitive,
                                                                 bool enabled);

// A copy of a JSON body for debug logs with every member whose name
// contains a sensitive word or is a secret name (any letter case) set to
// "****", inside nested objects and arrays too. None when `enabled` is off.
std::optional<Json> BodyToMap(const Json& body, const std::vector<std::string>& sensitive, bool enabled);

// Words whose names never have their values logged, whatever the
// configured list: Authorization, secret keys, security and session
// tokens, passwords, decrypted key material ("plaintext").
const std::vector<std::string>& AnswerSecretWords();

// Whether the value of a header, parameter or member called `name` must be
// masked in logs: the name contains one of AnswerSecretWords or of
// `sensitive`, in any letter case. The one test every log mask uses.
bool IsSecretName(std::string_view name, const std::vector<std::string>& sensitive = {});

// A copy of a decoded answer fit for a debug log: secret names masked.
Json MaskAnswerSecrets(const Json& answer);

// An encoded query or form body fit for a debug log: the value of every
// secret name (IsSecretName with `sensitive`) replaced by "****"; the
// order and the other pairs are kept as written.
std::string MaskQuery(std::string_view query, const std::vector<std::string>& sensitive = {});

}  // namespace nubivoutil
