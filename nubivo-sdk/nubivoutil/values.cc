/*
 * Reads, writes, prints and masks dynamic JSON values. Path reading and path writing share the
 * same step syntax through Split and ParseStep, but one returns copied values while the other
 * collects pointers into the caller's value and assigns through them. Both text dumps run through
 * one recursive printer, switched by a flag. The masking functions all decide by IsSecretName, so
 * a change to that test reaches bodies, answers and queries alike.
 */
#include "nubivo-sdk/nubivoutil/values.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "kit/quote.h"

namespace nubivoutil {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char holds for non-ASCII bytes where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// Keeps empty pieces, so "a..b" gives "a", "" and "b"; the path functions rely on that to notice
// an empty step. The separator must not be empty, or start would stop advancing and the loop would
// not end.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) return out;
    start = p + sep.size();
  }
}

// Matches substrings, not whole words: "token" is found in "SessionToken". Both sides are lowered,
// so callers may write their words in any case.
bool ContainsAnyWord(std::string_view name, const std::vector<std::string>& words) {
  std::string n = Lower(name);
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return n.find(Lower(w)) != std::string::npos; });
}

std::optional<long long> ParseInt(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "1x" is refused, as is a number too large for long long. A
  // leading minus is accepted, a leading plus is not.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One step of a path: a name (or "*") and an optional bracket part.
struct Step {
  std::string name;
  bool has_bracket = false;
  std::string bracket;  // inside "[...]"
};

// Splits "Items[0]" into the name "Items" and the bracket "0"; a bare "[0]" has an empty name. In
// "a[0][1]" the bracket becomes "0][1", which ParseInt then refuses, so one step carries one
// index.
std::optional<Step> ParseStep(std::string_view s) {
  Step st;
  size_t open = s.find('[');
  if (open == std::string_view::npos) {
    st.name = std::string(s);
    return st;
  }
  if (s.back() != ']') return std::nullopt;
  st.name = std::string(s.substr(0, open));
  st.has_bracket = true;
  // The text ends in ']' and '[' stands before it, so size - open - 2 cannot wrap below zero; it
  // is 0 for "[]".
  st.bracket = std::string(s.substr(open + 1, s.size() - open - 2));
  return st;
}

// ---- JMESPath subset ----

// Evaluates one alternative over a list of current values; `projected`
// tells whether the current values are a projection (their results are
// collected) or a single value.
kit::Result<Json> Evaluate(const Json& root, std::string_view expr) {
  Json cur = root;
  bool projected = false;
  // Each step replaces cur by its result. For items with Tags [1,2] and [3], "Items[*].Tags[]"
  // first makes the item list a projection, then visits each item and splices both tag lists into
  // [1,2,3].
  for (const std::string& raw : Split(expr, ".")) {
    std::string s = Trim(raw);
    if (s.empty()) return kit::Error::New(fmt::format("invalid path expression {}", kit::Quote(expr)));
    auto st = ParseStep(s);
    if (!st) return kit::Error::New(fmt::format("invalid path step {}", kit::Quote(s)));
    auto field = [&](const Json& v) -> Json {
      // A step that is only a bracket works on the current value itself.
      if (st->name.empty()) return v;
      if (st->name == "*") {
        if (!v.is_object()) return Json();
        Json all = Json::array();
        for (const auto& [k, m] : v.items()) {
          if (!m.is_null()) all.push_back(m);
        }
        return all;
      }
      if (!v.is_object()) return Json();
      auto it = v.find(st->name);
      return it == v.end() ? Json() : *it;
    };
    auto bracket = [&](const Json& v, bool* projects) -> kit::Result<Json> {
      if (!st->has_bracket) return v;
      // Indexing something that is not a list selects nothing instead of failing. This comes
      // before the index is parsed, so a malformed index is reported only when a list is reached.
      if (!v.is_array()) return Json();
      if (st->bracket.empty()) {  // flatten
        Json flat = Json::array();
        // Removes one level of nesting only: [[1,[2]],3] becomes [1,[2],3]. Null elements directly
        // in the outer list are dropped.
        for (const auto& e : v) {
          if (e.is_array()) {
            for (const auto& x : e) flat.push_back(x);
          } else if (!e.is_null()) {
            flat.push_back(e);
          }
        }
        *projects = true;
        return flat;
      }
      if (st->bracket == "*") {
        *projects = true;
        return v;
      }
      auto idx = ParseInt(st->bracket);
      if (!idx) return kit::Error::New(fmt::format("invalid index {}", kit::Quote(st->bracket)));
      // A negative index counts back from the end: with two elements, -1 becomes 1 and -3 becomes
      // -1, which the range check turns into null.
      long long i = *idx < 0 ? static_cast<long long>(v.size()) + *idx : *idx;
      if (i < 0 || i >= static_cast<long long>(v.size())) return Json();
      return v[static_cast<size_t>(i)];
    };
    bool projects = st->name == "*";
    if (!projected) {
      auto r = bracket(field(cur), &projects);
      if (!r) return r.error();
      cur = std::move(*r);
    } else {
      Json out = Json::array();
      for (const auto& e : cur) {
        bool sub = false;
        auto r = bracket(field(e), &sub);
        if (!r) return r.error();
        // An element that lacks the field adds nothing, so the result can be shorter than the
        // projected list.
        if (r->is_null()) continue;
        // Only a bracket that itself projects is spliced into the result. "Items[].Tags" therefore
        // keeps one list per item, where "Items[].Tags[]" gives a single flat list.
        if (sub && r->is_array()) {
          for (const auto& x : *r) out.push_back(x);
        } else {
          out.push_back(*r);
        }
      }
      cur = std::move(out);
    }
    // Once a projection has started it stays on for the rest of the expression, so later steps
    // apply to each element.
    projected = projected || projects;
  }
  return cur;
}

// ---- writing ----

Json* FieldCI(Json& obj, const std::string& name) {
  if (!obj.is_object()) return nullptr;
  // An exact name wins over one that differs in letter case; among the latter the first in member
  // order is taken.
  auto exact = obj.find(name);
  if (exact != obj.end()) return &*exact;
  std::string lname = Lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (Lower(it.key()) == lname) return &it.value();
  }
  return nullptr;
}

// Returns pointers into v, valid only while the containers holding them are not resized or
// replaced. A malformed step gives the empty list rather than an error, which the caller treats
// like a path that leads nowhere.
std::vector<Json*> Reach(Json& v, std::string_view alt) {
  std::vector<Json*> places = {&v};
  std::vector<std::string> steps = Split(alt, ".");
  for (size_t si = 0; si < steps.size(); ++si) {
    std::string s = Trim(steps[si]);
    if (s.empty()) return {};
    auto st = ParseStep(s);
    if (!st) return {};
    bool last = si + 1 == steps.size();
    std::vector<Json*> next;
    for (Json* p : places) {
      if (!p->is_object()) continue;
      std::vector<Json*> fields;
      if (st->name == "*") {
        for (auto& [k, m] : p->items()) fields.push_back(&m);
      } else if (Json* f = FieldCI(*p, st->name)) {
        fields.push_back(f);
      }
      for (Json* f : fields) {
        // A null member on the way becomes an object to walk into.
        if (f->is_null() && !last) *f = Json::object();
        if (!st->has_bracket) {
          next.push_back(f);
        } else if (f->is_array()) {
          // Empty brackets reach every element and a number reaches one, counted from the end when
          // negative. Any other bracket text, "*" included, reaches nothing when writing.
          if (st->bracket.empty()) {
            for (auto& e : *f) next.push_back(&e);
          } else if (auto idx = ParseInt(st->bracket)) {
            long long i = *idx < 0 ? static_cast<long long>(f->size()) + *idx : *idx;
            if (i >= 0 && i < static_cast<long long>(f->size())) next.push_back(&(*f)[static_cast<size_t>(i)]);
          }
        }
      }
    }
    places = std::move(next);
  }
  return places;
}

// ---- dumps ----

void Dump(const Json& v, int indent, bool string_form, const std::vector<std::string>& sensitive, std::string& out) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  const std::string pad2(static_cast<size_t>(indent + 2), ' ');
  switch (v.type()) {
    case Json::value_t::object: {
      out += "{\n";
      bool first = true;
      for (const auto& [k, m] : v.items()) {
        // Null members vanish from the output, whereas a null list element or a null root is
        // printed as "<invalid value>".
        if (m.is_null()) continue;
        // In the plain form the comma goes before every printed member but the first, so skipped
        // nulls leave no stray comma. The string form instead ends each member with its own comma
        // below.
        if (!string_form && !first) out += ",\n";
        first = false;
        out += pad2 + k + ": ";
        // Compares whole names with their case kept, unlike the substring test of IsSecretName.
        if (string_form && std::find(sensitive.begin(), sensitive.end(), k) != sensitive.end()) {
          out += "<sensitive>";
        } else {
          Dump(m, indent + 2, string_form, sensitive, out);
        }
        if (string_form) out += ",\n";
      }
      out += "\n" + pad + "}";
      break;
    }
    case Json::value_t::binary:
      out += fmt::format("<binary> len {}", v.get_binary().size());
      break;
    case Json::value_t::array: {
      // Three elements stay on one line as [1,2,3]; a fourth puts each on a line of its own.
      bool spread = v.size() > 3;
      out += spread ? "[\n" : "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (spread) out += pad2;
        Dump(v[i], indent + 2, string_form, sensitive, out);
        if (i + 1 < v.size()) out += spread ? ",\n" : ",";
      }
      out += spread ? "\n" + pad + "]" : "]";
      break;
    }
    case Json::value_t::string:
      out += kit::Quote(v.get_ref<const std::string&>());
      break;
    case Json::value_t::null:
      out += "<invalid value>";
      break;
    default:
      out += v.dump();
  }
}

// Builds a masked copy by recursion. A secret member is replaced whole, whatever its type, so
// nothing beneath it is visited; list elements have no name and are masked only through members
// inside them.
Json Mask(const Json& v, const std::vector<std::string>& words) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Mask(e, words));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (const auto& [k, m] : v.items()) out[k] = IsSecretName(k, words) ? Json("****") : Mask(m, words);
  return out;
}

}  // namespace

kit::Result<std::vector<Json>> ValuesAtPath(const Json& v, std::string_view path) {
  Json result;
  for (const std::string& alt : Split(path, "||")) {
    auto r = Evaluate(v, Trim(alt));
    // A malformed alternative ends the call with its error, even when a later one would have
    // matched.
    if (!r) return r.error();
    result = std::move(*r);
    // An empty object does not count as empty here: it stops the search, and the check after the
    // loop then turns it into an empty list. Null and an empty list move on to the next
    // alternative.
    bool empty = result.is_null() || (result.is_array() && result.empty());
    if (!empty) break;
  }
  std::vector<Json> out;
  if (result.is_null() || (result.is_object() && result.empty())) return out;
  // A selected list is opened up, so a field holding [1,2] gives two values rather than one.
  if (result.is_array()) {
    for (const auto& e : result) out.push_back(e);
    return out;
  }
  out.push_back(std::move(result));
  return out;
}

void SetValueAtPath(Json& v, std::string_view path, const Json& value) {
  for (const std::string& alt : Split(path, "||")) {
    std::vector<Json*> places = Reach(v, alt);
    // The first alternative that reaches a place takes the write and later ones are left alone.
    // Reach trims every step, so blanks around "||" do no harm.
    if (places.empty()) continue;
    // All places lie at the same depth, so none contains another and assigning one leaves the
    // other pointers valid.
    for (Json* p : places) *p = value;
    return;
  }
}

std::string Prettify(const Json& v) {
  std::string out;
  Dump(v, 0, false, {}, out);
  return out;
}

std::string StringValue(const Json& v, const std::vector<std::string>& sensitive) {
  std::string out;
  Dump(v, 0, true, sensitive, out);
  return out;
}

kit::Result<std::optional<Json>> ObtainSdkValue(std::string_view key_pattern, const Json& v) {
  // Walks by pointer and copies only the value found at the end.
  const Json* cur = &v;
  std::vector<std::string> keys = Split(key_pattern, ".");
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    if (cur->is_object()) {
      auto it = cur->find(k);
      if (it == cur->end() || it->is_null()) return std::optional<Json>();
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = ParseInt(k);
      if (!idx) {
        return kit::Error::New(fmt::format("keyPattern {} index {} must number", key_pattern, i));
      }
      // Negative indexes count as out of range here; they do not count from the end as they do in
      // paths.
      if (*idx < 0 || *idx >= static_cast<long long>(cur->size())) return std::optional<Json>();
      cur = &(*cur)[static_cast<size_t>(*idx)];
    }
  }
  return std::optional<Json>(*cur);
}

std::optional<std::map<std::string, std::string>> ParameterToMap(std::string_view query,
                                                                 const std::vector<std::string>& sensitive,
                                                                 bool enabled) {
  if (!enabled) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const std::string& pair : Split(query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=" eq is npos, so the whole pair becomes the name and the value stays empty.
    std::string name = pair.substr(0, eq);
    if (name == "Action" || name == "Version") continue;
    std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    // A name that occurs twice keeps its last value, and the map orders names alphabetically
    // rather than as sent.
    out[name] = IsSecretName(name, sensitive) ? std::string("****") : value;
  }
  return out;
}

std::optional<Json> BodyToMap(const Json& body, const std::vector<std::string>& sensitive, bool enabled) {
  if (!enabled) return std::nullopt;
  return Mask(body, sensitive);
}

const std::vector<std::string>& AnswerSecretWords() {
  static const std::vector<std::string> words = {"authorization", "secret",   "token",
                                                 "plaintext",     "password", "privatekey"};
  return words;
}

bool IsSecretName(std::string_view name, const std::vector<std::string>& sensitive) {
  // The fixed words are tested whatever the caller passes, so the given list can add names to mask
  // but cannot take any away.
  return ContainsAnyWord(name, AnswerSecretWords()) || ContainsAnyWord(name, sensitive);
}

Json MaskAnswerSecrets(const Json& answer) { return Mask(answer, {}); }

std::string MaskQuery(std::string_view query, const std::vector<std::string>& sensitive) {
  std::string out;
  std::vector<std::string> pairs = Split(query, "&");
  // Rebuilding from the split pieces keeps empty pairs, so "a&&b" comes out with both separators.
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string& pair = pairs[i];
    if (i > 0) out += '&';
    size_t eq = pair.find('=');
    // A piece without "=" has no value to hide and is copied as it is.
    if (eq != std::string::npos && IsSecretName(pair.substr(0, eq), sensitive)) {
      out += pair.substr(0, eq + 1) + "****";
    } else {
      out += pair;
    }
  }
  return out;
}

}  // namespace nubivoutil
