/*
 * Turns JSON text into rule structures in two stages: the text is first parsed into a brisa::Value
 * tree, then members of that tree are copied into C++ fields. The object decoders share
 * DecodeObject, which parses, checks the top-level kind and passes the object to a callback; for
 * rules and further settings that callback drives a Reader over the known keys. A type mismatch
 * does not stop the reading, so the output can be partly filled when an error comes back. The
 * error returned is the first one met in the order the code reads keys, not in the order of the
 * text.
 */
#include "common/model/rule_json.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "brisa/api.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/eface.h"
#include "brisa/internal/rt/describe.h"

namespace model {
namespace {

namespace errs = brisa::errors;

// Integers and floating-point values both fall to the default branch, so an error text says
// "number" for either.
std::string_view KindWord(const brisa::Value& v) {
  switch (v.type()) {
    case brisa::Value::Type::kNull: return "null";
    case brisa::Value::Type::kBool: return "bool";
    case brisa::Value::Type::kString: return "string";
    case brisa::Value::Type::kArray: return "array";
    case brisa::Value::Type::kObject: return "object";
    default: return "number";
  }
}

// T serves only to name the wanted type in the error, beside the kind of value that was found.
template <class T>
kit::Error Mismatch(const brisa::Value& v) {
  return errs::ErrorValue(KindWord(v), brisa::rt::TypeOf<T>());
}

// Folds byte by byte, so "closeeof" matches "CloseEOF", while texts of different byte length never
// match. The casts to unsigned char are needed because std::tolower is undefined for negative
// values other than EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member for a field key: exact first, then ignoring case. Null
// members count as absent.
const brisa::Value* Member(const brisa::Value::Object& obj, std::string_view key) {
  // An exact match ends the search even when its value is null: {"Regex": null, "regex": "a"}
  // yields nullptr, not "a". Without an exact match, the first folded match in the object's
  // iteration order is taken.
  auto it = obj.find(key);
  const brisa::Value* v = nullptr;
  if (it != obj.end()) {
    v = &it->second;
  } else {
    for (const auto& [k, val] : obj) {
      if (EqualFold(k, key)) {
        v = &val;
        break;
      }
    }
  }
  return (v && !v->is_null()) ? v : nullptr;
}

// Readers of one member; each keeps the first error in *err.
struct Reader {
  // A reference, not a copy: the parsed tree must outlive the Reader.
  const brisa::Value::Object& obj;
  kit::Error err;

  // Passing an empty error changes nothing, so the error of a nested Reader can be handed over
  // without checking it first.
  void Fail(kit::Error e) {
    if (!err) err = std::move(e);
  }

  // Returns true only when *out was written. An absent key and a mismatch both give false; the
  // mismatch shows in err alone.
  bool Int(std::string_view key, int64_t* out) {
    const brisa::Value* v = Member(obj, key);
    if (!v) return false;
    if (const int64_t* i = v->if_int64()) {
      *out = *i;
      return true;
    }
    Fail(Mismatch<int64_t>(*v));
    return false;
  }
  // Reads into a plain local first, so the optional is engaged only by a real value; after a
  // missing key, a null or a mismatch it stays as it was.
  void Int(std::string_view key, std::optional<int64_t>* out) {
    int64_t i = 0;
    if (Int(key, &i)) *out = i;
  }
  bool Bool(std::string_view key, bool* out) {
    const brisa::Value* v = Member(obj, key);
    if (!v) return false;
    if (const bool* b = v->if_bool()) {
      *out = *b;
      return true;
    }
    Fail(Mismatch<bool>(*v));
    return false;
  }
  void Bool(std::string_view key, std::optional<bool>* out) {
    bool b = false;
    if (Bool(key, &b)) *out = b;
  }
  bool String(std::string_view key, std::string* out) {
    const brisa::Value* v = Member(obj, key);
    if (!v) return false;
    if (const std::string* s = v->if_string()) {
      *out = *s;
      return true;
    }
    Fail(Mismatch<std::string>(*v));
    return false;
  }
  void String(std::string_view key, std::optional<std::string>* out) {
    std::string s;
    if (String(key, &s)) *out = std::move(s);
  }
  void Strings(std::string_view key, std::vector<std::string>* out) {
    const brisa::Value* v = Member(obj, key);
    if (!v) return;
    // The kind is checked before the clear below, so a value that is not an array leaves the old
    // list intact.
    const brisa::Value::Array* a = v->if_array();
    if (!a) return Fail(Mismatch<std::vector<std::string>>(*v));
    out->clear();
    for (const brisa::Value& e : *a) {
      if (const std::string* s = e.if_string()) {
        out->push_back(*s);
      } else if (e.is_null()) {
        out->emplace_back();
      } else {
        // An empty string still takes the place of the bad element, which keeps positions aligned:
        // ["a", null, 3] gives "a", "", "" and one error for the 3.
        Fail(Mismatch<std::string>(e));
        out->emplace_back();
      }
    }
  }
  void StringMap(std::string_view key, std::map<std::string, std::string>* out) {
    const brisa::Value* v = Member(obj, key);
    if (!v) return;
    const brisa::Value::Object* o = v->if_object();
    if (!o) return Fail(Mismatch<std::map<std::string, std::string>>(*v));
    // Merges into the map instead of replacing it: keys missing from the JSON stay. A null adds an
    // empty string for a new key but leaves an existing entry alone, and a value of another type
    // is skipped with an error.
    for (const auto& [k, e] : *o) {
      if (const std::string* s = e.if_string()) {
        (*out)[k] = *s;
      } else if (e.is_null()) {
        (*out)[k];
      } else {
        Fail(Mismatch<std::string>(e));
      }
    }
  }
  // A member that must be an object; null when absent or not one.
  const brisa::Value::Object* Object(std::string_view key, kit::Error mismatch_if_not(const brisa::Value&)) {
    const brisa::Value* v = Member(obj, key);
    if (!v) return nullptr;
    const brisa::Value::Object* o = v->if_object();
    // The caller supplies the function that builds the error, so the message names the structure
    // wanted for this key.
    if (!o) Fail(mismatch_if_not(*v));
    return o;
  }
};

void ReadMoreConfig(const brisa::Value::Object& obj, MoreConfig* out, kit::Error* err) {
  Reader r{obj, {}};
  r.Int("IgnoreFileModifyTimeout", &out->IgnoreFileModifyTimeout);
  r.Int("CloseReadTimeout", &out->CloseReadTimeout);
  r.Bool("EnableHarvestWaitStopOther", &out->EnableHarvestWaitStopOther);
  r.String("UnMatchContentTreatment", &out->UnMatchContentTreatment);
  r.Int("ReadDelaySkipBytes", &out->ReadDelaySkipBytes);
  r.Strings("DropFixMeta", &out->DropFixMeta);
  r.Bool("EnableLogFileVersion", &out->EnableLogFileVersion);
  r.String("LogFileVersionKey", &out->LogFileVersionKey);
  // The reader's error is moved out only if the caller has none yet; fields read after a mismatch
  // have been stored all the same.
  if (!*err) *err = std::move(r.err);
}

void ReadUserDefineRule(const brisa::Value::Object& obj, UserDefineRule* out, kit::Error* err) {
  Reader r{obj, {}};
  if (auto* o = r.Object("ParsePathRule", &Mismatch<ParsePathRule>)) {
    // An existing nested structure is reused, so its fields that the text leaves out keep their
    // values. Other holders of the same shared_ptr see the update too.
    if (!out->ParsePathRule) out->ParsePathRule = std::make_shared<ParsePathRule>();
    Reader p{*o, {}};
    p.String("PathSample", &out->ParsePathRule->PathSample);
    p.String("Regex", &out->ParsePathRule->Regex);
    p.Strings("Keys", &out->ParsePathRule->Keys);
    // Handing the nested error over here, before the later keys are read, keeps the first error in
    // reading order: a bad Regex wins over a bad EnableRawLog wherever the two stand in the text.
    r.Fail(std::move(p.err));
  }
  if (auto* o = r.Object("ShardHashKey", &Mismatch<ShardHashKey>)) {
    if (!out->ShardHashKey) out->ShardHashKey = std::make_shared<ShardHashKey>();
    Reader p{*o, {}};
    p.String("HashKey", &out->ShardHashKey->HashKey);
    r.Fail(std::move(p.err));
  }
  r.Bool("EnableRawLog", &out->EnableRawLog);
  r.String("RawLogKey", &out->RawLogKey);
  r.StringMap("Fields", &out->Fields);
  if (auto* o = r.Object("Plugin", &Mismatch<Plugin>)) {
    if (!out->Plugin) out->Plugin = std::make_shared<Plugin>();
    if (const brisa::Value* list = Member(*o, "processors")) {
      if (const brisa::Value::Array* a = list->if_array()) {
        // The list is replaced as a whole, unlike Fields, which is merged. The clear waits until
        // the value is known to be an array.
        out->Plugin->Processors.clear();
        for (const brisa::Value& e : *a) {
          std::map<std::string, brisa::Value> m;
          if (const brisa::Value::Object* eo = e.if_object()) {
            m.insert(eo->begin(), eo->end());
          } else if (!e.is_null()) {
            r.Fail(Mismatch<std::map<std::string, brisa::Value>>(e));
          }
          // Runs for null and mismatched elements as well, so each array element has one map at
          // the same index, possibly empty.
          out->Plugin->Processors.push_back(std::move(m));
        }
      } else {
        r.Fail(Mismatch<std::vector<std::map<std::string, brisa::Value>>>(*list));
      }
    }
  }
  if (auto* o = r.Object("Advanced", &Mismatch<Advanced>)) {
    if (!out->Advanced) out->Advanced = std::make_shared<Advanced>();
    Advanced& a = *out->Advanced;
    Reader p{*o, {}};
    p.Int("CloseInactive", &a.CloseInactive);
    p.Bool("CloseRemoved", &a.CloseRemoved);
    p.Bool("CloseRenamed", &a.CloseRenamed);
    p.Bool("CloseEOF", &a.CloseEOF);
    p.Int("CloseTimeout", &a.CloseTimeout);
    p.Int("NoLineTerminatorEOFMaxTime", &a.NoLineTerminatorEOFMaxTime);
    // The member is expected to be a string and is stored undecoded in MoreConfigStr; a nested
    // object under this key is a mismatch.
    p.String("MoreConfig", &a.MoreConfigStr);
    r.Fail(std::move(p.err));
  }
  r.Bool("TailFiles", &out->TailFiles);
  r.Int("TailSizeKb", &out->TailSizeKb);
  r.Int("IgnoreOlder", &out->IgnoreOlder);
  r.Bool("EnableHostname", &out->EnableHostname);
  r.String("HostnameKey", &out->HostnameKey);
  r.Bool("EnableHostGroupLabel", &out->EnableHostGroupLabel);
  r.String("HostGroupLabelKey", &out->HostGroupLabelKey);
  r.String("MultiCollectsType", &out->MultiCollectsType);
  if (!*err) *err = std::move(r.err);
}

// Decodes a text that must hold an object (or null) and hands it on.
template <class T, class F>
kit::Error DecodeObject(std::string_view text, F read) {
  // Owns the tree for the whole call; the callback gets a reference into it and must copy what it
  // wants to keep.
  brisa::Value v;
  if (kit::Error err = decodeJsonValue(text, &v)) return err;
  // A null text succeeds without calling the callback, so the output stays untouched.
  if (v.is_null()) return {};
  const brisa::Value::Object* obj = v.if_object();
  if (!obj) return Mismatch<T>(v);
  kit::Error err;
  read(*obj, &err);
  return err;
}

}  // namespace

kit::Error decodeJsonValue(std::string_view text, brisa::Value* out) {
  // Integers stay exact; a float where an integer belongs is a mismatch.
  const auto opts = brisa::CompatConfig.DecoderOptions() | brisa::consts::UseInt64;
  int64_t pos = 0;
  std::string corrected;
  if (kit::Error err = brisa::optdec::DecodeValue(text, &pos, opts, out, &corrected)) return err;
  // When the decoder hands back a corrected text, the scan for trailing characters and its error
  // position use that text, since pos has to index the same bytes that were decoded.
  std::string_view src = corrected.empty() ? text : std::string_view(corrected);
  // For "{} x" with pos at 2, the space is skipped and the x at index 3 is reported as an invalid
  // character. *out already holds the decoded value by then.
  for (size_t i = static_cast<size_t>(pos); i < src.size(); ++i) {
    char c = src[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return errs::ErrorWrap(src, static_cast<int64_t>(i), brisa::types::kErrInvalidChar);
    }
  }
  return {};
}

// std::map::insert does not overwrite, so a key already in *out keeps its old value; pass an empty
// map to get exactly the object's content.
kit::Error decodeJsonMap(std::string_view text, std::map<std::string, brisa::Value>* out) {
  return DecodeObject<std::map<std::string, brisa::Value>>(
      text, [out](const brisa::Value::Object& obj, kit::Error*) { out->insert(obj.begin(), obj.end()); });
}

kit::Error decodeJsonMapList(std::string_view text, std::vector<std::map<std::string, brisa::Value>>* out) {
  using List = std::vector<std::map<std::string, brisa::Value>>;
  brisa::Value v;
  if (kit::Error err = decodeJsonValue(text, &v)) return err;
  // Returns before the clear, so null leaves earlier content of *out in place.
  if (v.is_null()) return {};
  const brisa::Value::Array* a = v.if_array();
  if (!a) return Mismatch<List>(v);
  kit::Error err;
  out->clear();
  for (const brisa::Value& e : *a) {
    std::map<std::string, brisa::Value> m;
    if (const brisa::Value::Object* o = e.if_object()) {
      m.insert(o->begin(), o->end());
    } else if (!e.is_null() && !err) {
      err = Mismatch<std::map<std::string, brisa::Value>>(e);
    }
    // Bad elements also add an empty map, so the list has the array's length even when an error is
    // returned.
    out->push_back(std::move(m));
  }
  return err;
}

kit::Error decodeUserDefineRule(std::string_view text, UserDefineRule* out) {
  return DecodeObject<UserDefineRule>(
      text, [out](const brisa::Value::Object& obj, kit::Error* err) { ReadUserDefineRule(obj, out, err); });
}

kit::Error decodeMoreConfig(std::string_view text, MoreConfig* out) {
  return DecodeObject<MoreConfig>(
      text, [out](const brisa::Value::Object& obj, kit::Error* err) { ReadMoreConfig(obj, out, err); });
}

}  // namespace model
