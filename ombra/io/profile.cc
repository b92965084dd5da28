/*
 * Turns a JSON rule file into a profile and edits the rules of a profile. NewProfileFromJSON
 * parses the text under a nesting limit, lets Reader fill the records, then enables and indexes
 * the rules. In Reader, a record's function hands ReadObject a callback that picks the field
 * reader by key, and the first error ends the walk and travels up unchanged, already carrying its
 * place. The list and the index share the Rule objects, so a flag changed through the index shows
 * in the list too.
 */
#include "ombra/io/profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "brisa/api.h"

namespace io {

void Profile::AddRule(int64_t id, RulePtr rule) {
  if (!rule) return;
  rule->RuleID = id;
  rule->Enabled = true;
  // The list copies the pointer before the index takes it by move. In the other order the list
  // would get a null.
  RuleSlice.push_back(rule);
  Rules[id] = std::move(rule);
}

void Profile::OnlyEnableRules(const std::vector<int64_t>& ids) {
  // The walk goes over the index, so of two listed rules with one id only the later, which holds
  // the entry, has its flag changed.
  for (auto& [id, rule] : Rules) {
    rule->Enabled = std::find(ids.begin(), ids.end(), id) != ids.end();
  }
}

void Profile::DisableRule(int64_t id) {
  auto it = Rules.find(id);
  if (it != Rules.end()) it->second->Enabled = false;
}

std::optional<int64_t> Profile::GetNextAvailableRuleID() const {
  // Starting from 0 instead of the first id makes a list with only the ids -5 and 0 give 1.
  int64_t max = 0;
  for (const auto& rule : RuleSlice) {
    // RuleSlice is open to callers, so a null entry is skipped here although neither AddRule nor
    // the file reader puts one in.
    if (rule && rule->RuleID > max) max = rule->RuleID;
  }
  // This has to come before the addition, because overflow of a signed integer is undefined.
  if (max == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return max + 1;
}

namespace {

using Json = nlohmann::json;

// The deepest nesting of lists and objects a rule file may use.
constexpr int kMaxNesting = 10000;

// Reads the rule file. Each Read* function fills its destination from one
// JSON value and names the value's place ("rules[2].anchor.finders[0].mode")
// in its error. A null leaves the destination as it is, so null lists,
// maps and records read as empty.
class Reader {
 public:
  kit::Error ReadProfile(const Json& j, Profile* p) {
    // The profile itself has an empty place, so its keys are named "rules" and not ".rules".
    return ReadObject(j, "", [&](std::string_view key, const Json& v, const std::string& at) -> kit::Error {
      if (key == "base_profile_id") return ReadInt(v, at, &p->BaseProfileID);
      if (key == "rules") {
        return ReadList(v, at, &p->RuleSlice, [&](const Json& e, const std::string& eat, RulePtr* out) {
          // A rule the file leaves null is no rule at all: the index and the
          // detector need every entry to be one.
          if (e.is_null()) return kit::Errorf("{}: a rule is null", eat);
          *out = std::make_shared<Rule>();
          // A list slot starts as a null pointer, so the rule is created first and then filled in
          // place. Keys the file leaves out keep the defaults of Rule, so a missing rule_id gives
          // id 0.
          return ReadRule(e, eat, out->get());
        });
      }
      // Success for a key no branch took is what makes unknown keys ignored; the record functions
      // below end the same way.
      return kit::Error();
    });
  }

 private:
  static std::string Place(const std::string& at, std::string_view key) {
    // "rules[0]" and "anchor" give "rules[0].anchor"; an empty place gives the bare key.
    return at.empty() ? std::string(key) : at + "." + std::string(key);
  }

  static kit::Error WrongType(const Json& j, const std::string& at, std::string_view want) {
    return kit::Errorf("{}: want {}, got {}", at.empty() ? "profile" : at, want, j.type_name());
  }

  // Calls fn(key, value, place) for every member of an object.
  template <class Fn>
  static kit::Error ReadObject(const Json& j, const std::string& at, Fn&& fn) {
    if (j.is_null()) return kit::Error();
    if (!j.is_object()) return WrongType(j, at, "an object");
    // The library keeps members sorted by key, not in file order. If a rule has faults in both
    // "rule_id" and "anchor", the error is therefore about "anchor".
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (kit::Error err = fn(it.key(), it.value(), Place(at, it.key()))) return err;
    }
    return kit::Error();
  }

  // Replaces *out with the list's elements, each read by fn(element, place,
  // destination); a null element reads as the element type's empty value.
  template <class T, class Fn>
  static kit::Error ReadList(const Json& j, const std::string& at, std::vector<T>* out, Fn&& fn) {
    if (j.is_null()) return kit::Error();
    if (!j.is_array()) return WrongType(j, at, "a list");
    // Clearing first makes resize build each element anew. A null element leaves its slot
    // untouched, so without this it could keep an old value. The size is then fixed before the
    // loop, which keeps the pointers handed to fn valid.
    out->clear();
    out->resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (kit::Error err = fn(j[i], fmt::format("{}[{}]", at, i), &(*out)[i])) return err;
    }
    return kit::Error();
  }

  template <class I>
  static kit::Error ReadInt(const Json& j, const std::string& at, I* out) {
    if (j.is_null()) return kit::Error();
    if (!j.is_number()) return WrongType(j, at, "a number");
    // Stays false for a number written with a fraction or exponent: it parses as a float and takes
    // neither branch below, so even 1e3 is refused.
    bool fits = false;
    // Unsigned is tested first because is_number_integer is true for unsigned values as well. Read
    // as int64_t, 9223372036854775808 would wrap to a negative number and seem to fit.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      // Compared as unsigned, since casting u to a signed type before the check could change its
      // value. The maximum is positive, so its own cast loses nothing.
      fits = u <= static_cast<uint64_t>(std::numeric_limits<I>::max());
      if (fits) *out = static_cast<I>(u);
    } else if (j.is_number_integer()) {
      int64_t v = j.get<int64_t>();
      // For a 64-bit field this holds for any v; for a 32-bit field it refuses -2147483649, one
      // below the smallest value.
      fits = v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max();
      if (fits) *out = static_cast<I>(v);
    }
    if (!fits) {
      return kit::Errorf("{}: number {} does not fit a signed {}-bit integer", at, j.dump(), sizeof(I) * 8);
    }
    return kit::Error();
  }

  static kit::Error ReadBool(const Json& j, const std::string& at, bool* out) {
    if (j.is_null()) return kit::Error();
    if (!j.is_boolean()) return WrongType(j, at, "a boolean");
    *out = j.get<bool>();
    return kit::Error();
  }

  static kit::Error ReadString(const Json& j, const std::string& at, std::string* out) {
    if (j.is_null()) return kit::Error();
    if (!j.is_string()) return WrongType(j, at, "a text");
    *out = j.get<std::string>();
    return kit::Error();
  }

  static kit::Error ReadStrings(const Json& j, const std::string& at, std::vector<std::string>* out) {
    // The Read functions take (value, place, destination), the shape ReadList calls, so they can
    // be passed as they are. A null in the list becomes an empty text.
    return ReadList(j, at, out, ReadString);
  }

  // Finder and extender options keep any JSON value, as the library's one
  // dynamic value type.
  static kit::Error ReadExtra(const Json& j, const std::string& at, Extra* out) {
    if (j.is_null()) return kit::Error();
    if (!j.is_object()) return WrongType(j, at, "an object");
    out->clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      brisa::Value v;
      // The value is written back to text and parsed again to get from one library's type to the
      // other's. Writing recurses once per level, which the nesting limit bounds. It would throw
      // on text that isn't UTF-8, but the parser has already refused such a file.
      if (kit::Error err = brisa::PlainConfig.Unmarshal(it.value().dump(), &v)) {
        return kit::Errorf("{}: {}", Place(at, it.key()), err);
      }
      (*out)[it.key()] = std::move(v);
    }
    return kit::Error();
  }

  static kit::Error ReadExcluder(const Json& j, const std::string& at, Excluder* out) {
    // Capturing by reference holds here because ReadObject runs the callback only before it
    // returns. The mode is kept as written; an unknown name gives no error at this point.
    return ReadObject(j, at, [&](std::string_view key, const Json& v, const std::string& vat) -> kit::Error {
      if (key == "mode") return ReadString(v, vat, &out->Mode);
      if (key == "values") return ReadStrings(v, vat, &out->Values);
      return kit::Error();
    });
  }

  static kit::Error ReadExcluders(const Json& j, const std::string& at, std::vector<Excluder>* out) {
    return ReadList(j, at, out, ReadExcluder);
  }

  static kit::Error ReadFinder(const Json& j, const std::string& at, AnchorFinder* out) {
    return ReadObject(j, at, [&](std::string_view key, const Json& v, const std::string& vat) -> kit::Error {
      if (key == "mode") return ReadString(v, vat, &out->Mode);
      if (key == "values") return ReadStrings(v, vat, &out->Values);
      if (key == "in_value") return ReadBool(v, vat, &out->InValue);
      if (key == "extra") return ReadExtra(v, vat, &out->Extra);
      return kit::Error();
    });
  }

  static kit::Error ReadAnchor(const Json& j, const std::string& at, Anchor* out) {
    return ReadObject(j, at, [&](std::string_view key, const Json& v, const std::string& vat) -> kit::Error {
      if (key == "finders") return ReadList(v, vat, &out->Finders, ReadFinder);
      if (key == "excluders") return ReadExcluders(v, vat, &out->Excluders);
      return kit::Error();
    });
  }

  static kit::Error ReadExtender(const Json& j, const std::string& at, ExtensionExtender* out) {
    return ReadObject(j, at, [&](std::string_view key, const Json& v, const std::string& vat) -> kit::Error {
      if (key == "mode") return ReadString(v, vat, &out->Mode);
      if (key == "values") return ReadStrings(v, vat, &out->Values);
      if (key == "min_length") return ReadInt(v, vat, &out->MinLength);
      if (key == "max_length") return ReadInt(v, vat, &out->MaxLength);
      if (key == "in_value") return ReadBool(v, vat, &out->InValue);
      if (key == "extra") return ReadExtra(v, vat, &out->Extra);
      return kit::Error();
    });
  }

  static kit::Error ReadExtension(const Json& j, const std::string& at, Extension* out) {
    return ReadObject(j, at, [&](std::string_view key, const Json& v, const std::string& vat) -> kit::Error {
      if (key == "extenders") return ReadList(v, vat, &out->Extenders, ReadExtender);
      if (key == "excluders") return ReadExcluders(v, vat, &out->Excluders);
      return kit::Error();
    });
  }

  static kit::Error ReadRule(const Json& j, const std::string& at, Rule* r) {
    return ReadObject(j, at, [&](std::string_view key, const Json& v, const std::string& vat) -> kit::Error {
      // The flag is overwritten once the file is read, but reading it still refuses a value that
      // is not a boolean.
      if (key == "enabled") return ReadBool(v, vat, &r->Enabled);
      if (key == "rule_id") return ReadInt(v, vat, &r->RuleID);
      // ReadInt takes its range from the destination's type. This field has 32 bits, so 2147483648
      // is refused here and accepted as a rule_id.
      if (key == "rule_version") return ReadInt(v, vat, &r->RuleVersion);
      if (key == "rule_name_en") return ReadString(v, vat, &r->RuleNameEN);
      if (key == "rule_name_zh") return ReadString(v, vat, &r->RuleNameZH);
      if (key == "vdt_id") return ReadInt(v, vat, &r->VantrDataTagID);
      if (key == "sensitive_type") return ReadString(v, vat, &r->SensitiveType);
      if (key == "priority") return ReadInt(v, vat, &r->Priority);
      if (key == "owner") return ReadString(v, vat, &r->Owner);
      if (key == "editors") return ReadStrings(v, vat, &r->Editors);
      if (key == "anchor") return ReadAnchor(v, vat, &r->Anchor);
      if (key == "forward") return ReadExtension(v, vat, &r->Forward);
      if (key == "backward") return ReadExtension(v, vat, &r->Backward);
      if (key == "value_excluders") return ReadExcluders(v, vat, &r->ValueExcluders);
      return kit::Error();
    });
  }
};

// The parser's message without its own "[json.exception...] " tag.
std::string ParseMessage(const Json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

kit::Result<std::shared_ptr<Profile>> NewProfileFromJSON(std::string_view text) {
  // The parser itself keeps its nesting on the heap, but writing or walking
  // a parsed value recurses once per level; deeper values are dropped while
  // parsing and the file is refused.
  bool too_deep = false;
  auto limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
    // The outermost value starts at depth 0, so 10000 nested levels have depths 0 to 9999 and
    // pass, and the next start is refused.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxNesting) {
      too_deep = true;
      return false;
    }
    // Returning false drops a value but doesn't stop the parser, which runs on to the end of the
    // text. Dropping everything from then on keeps the rest of a refused file out of memory.
    return !too_deep;
  };
  Json doc;
  // Catches the library's base exception because not every failure is a parse_error: a number too
  // large for a double is reported as out_of_range.
  try {
    doc = Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const Json::exception& e) {
    return kit::Errorf("decode rule profile fail: {}", ParseMessage(e));
  }
  // Has to come before the Reader, since doc has lost values by now. A syntax error anywhere in
  // the text is reported in preference to the depth, because it has already returned above.
  if (too_deep) {
    return kit::Errorf("decode rule profile fail: values nest deeper than {} levels", kMaxNesting);
  }
  auto profile = std::make_shared<Profile>();
  if (kit::Error err = Reader().ReadProfile(doc, profile.get())) {
    return kit::Errorf("decode rule profile fail: {}", err);
  }
  // No null check is needed, as ReadProfile refuses null rules. The loop runs after reading
  // because the index needs the final ids and the file's own "enabled" must not win.
  for (const auto& rule : profile->RuleSlice) {
    rule->Enabled = true;
    profile->Rules[rule->RuleID] = rule;
  }
  return profile;
}

}  // namespace io
