// Case and style variants of rule keywords.
//
// A rule names a keyword once (access_token) while the examined texts write
// the same key in many code styles (accessToken, ACCESS_TOKEN, AccessToken).
// ExpandWord turns one keyword into the set of its variants, so that one rule
// value covers them all; the anchor word finder and the value excluders match
// against that set.
//
// A keyword is split at its underscores into parts (a hyphen does not split;
// consecutive underscores leave empty parts). Each part takes six styles:
// as written, lower case, upper case, title case (first character upper, every
// further one lower), camel case (lower for the first part, title for the
// rest) and abbreviation case (upper for a part that is "db", "id", "ip",
// "api" or "url" in any case, title otherwise). For every style the parts are
// joined twice: with the joiner ("-" when the keyword holds a hyphen anywhere,
// "_" otherwise) and with nothing. So x-api_key gives x-api-key and x-apikey
// but not its own spelling with the underscore.
//
// Case mapping is the simple one-to-one Unicode mapping; text is read as
// UTF-8 and a byte outside a valid sequence becomes U+FFFD in every style but
// the one as written.
//
// The results are sets: each text occurs once and callers must not rely on
// the order. Both functions keep no state and are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrautil {

// The distinct variants of one keyword (1 to 12 of them). The empty keyword
// gives the empty text alone.
std::vector<std::string> ExpandWord(std::string_view word);

// The union of ExpandWord over every keyword, each text once; an empty list
// gives an empty list.
std::vector<std::string> ExpandWords(const std::vector<std::string>& words);

}  // namespace ombrautil
