// The front door of the brisa JSON codec.
//
// A Config (fourteen yes/no options) is frozen into an API, which carries
// the options as the encoder's and the decoder's bit sets and offers the
// codec's operations with them. Three frozen configurations exist for the
// whole process:
//   PlainConfig   no options;
//   CompatConfig  EscapeHTML, SortMapKeys, CompactMarshaler, CopyString,
//                 ValidateString: every JSON document of the agent goes
//                 through this one;
//   SpeedConfig   NoQuoteTextMarshaler, NoValidateJSONMarshaler.
//
// Values are plain C++ objects with a type description (brisa/describe.h):
// records, strings, numbers, std::vector, std::array, std::map,
// std::unordered_map, std::optional, std::unique_ptr, std::shared_ptr, raw
// pointers and brisa::Value.
//
// Encoding rules worth knowing:
//   - a record is an object of its JSON fields (`json:"name,omitempty"`
//     annotations; see brisa/internal/resolver);
//   - a std::vector whose storage was never allocated (default-constructed,
//     moved from) is an absent list and is written null, or [] with
//     NoNullSliceOrMap; a list with storage but no elements is [];
//   - std::vector<uint8_t> is a base64 string;
//   - a map is an object (never absent: an empty map is {}), with keys
//     sorted under SortMapKeys;
//   - an absent pointer (null, disengaged optional) is null;
//   - NaN and infinite floats fail ("json: unsupported value: NaN or
//     ±Infinite") unless EncodeNullForInfOrNan;
//   - a type's own MarshalJSON / MarshalText form is used when it has one.
//
// Decoding: Unmarshal reads exactly one value (white space may follow, any
// other text is a syntax error) into a value of a described type; decoded
// strings are always owned copies. The number -0 is -0.0 for a float and
// for a dynamic value (integer 0 under UseInt64), 0 for a signed integer,
// and a syntax error for an unsigned one. NewDecoder reads a stream of
// values (see brisa/internal/decoder/api/stream.h).
//
// An API is an immutable value, safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/api/stream.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/rt/any.h"
#include "brisa/io.h"
#include "kit/result.h"

namespace brisa {

class API;

struct Config {
  bool EscapeHTML = false;               // HTML-escape the finished output
  bool SortMapKeys = false;              // map members in key order
  bool CompactMarshaler = false;         // compact a type's own JSON form
  bool NoQuoteTextMarshaler = false;     // write a type's own text form unquoted
  bool NoNullSliceOrMap = false;         // [] / {} instead of null for absent lists
  bool UseInt64 = false;                 // decoder: integers in dynamic values as int64
  bool UseNumber = false;                // decoder: numbers in dynamic values as number text
  bool UseUnicodeErrors = false;         // carried only
  bool DisallowUnknownFields = false;    // decoder: fail on unknown object keys
  bool CopyString = false;               // decoder: copy decoded strings
  bool ValidateString = false;           // replace invalid UTF-8 (both directions)
  bool NoValidateJSONMarshaler = false;  // do not validate a type's own JSON form
  bool NoEncoderNewline = false;         // stream encoder: no newline after a value
  bool EncodeNullForInfOrNan = false;    // null for NaN and infinite floats

  constexpr API Froze() const;
};

// A frozen configuration.
class API {
 public:
  constexpr API() = default;

  // The JSON text of v.
  template <class T>
  kit::Result<std::string> Marshal(const T& v) const {
    return MarshalAny(rt::AnyValue::Of(v));
  }
  kit::Result<std::string> MarshalAny(rt::AnyValue v) const { return encoder::Encode(v, enc_); }
  // The same text; a std::string either way.
  template <class T>
  kit::Result<std::string> MarshalToString(const T& v) const {
    return Marshal(v);
  }
  // The JSON text of v, indented (the agent uses prefix "" and indent "\t").
  template <class T>
  kit::Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) const {
    return MarshalIndentAny(rt::AnyValue::Of(v), prefix, indent);
  }
  kit::Result<std::string> MarshalIndentAny(rt::AnyValue v, std::string_view prefix, std::string_view indent) const {
    return encoder::EncodeIndented(v, prefix, indent, enc_);
  }
  // A stream encoder on w (borrowed; must outlive the encoder) with this
  // configuration's encoder bits: each Encode writes one value and a
  // newline.
  encoder::StreamEncoder NewEncoder(Writer* w) const {
    encoder::StreamEncoder e(w);
    e.Opts = enc_;
    return e;
  }
  // Decodes the one JSON value of data into *v; only white space may
  // follow it. The text is only borrowed for the call (nothing decoded
  // refers to it), so no copy is made first.
  template <class T>
  kit::Error Unmarshal(std::string_view data, T* v) const {
    return UnmarshalTarget(data, api::Target::Of(v));
  }
  template <class T>
  kit::Error UnmarshalFromString(std::string_view data, T* v) const {
    return UnmarshalTarget(data, api::Target::Of(v));
  }
  kit::Error UnmarshalTarget(std::string_view data, api::Target t) const {
    api::Decoder d(data);
    if (kit::Error e = d.SetOptions(dec_)) return e;
    if (kit::Error e = d.Decode(t)) return e;
    return d.CheckTrailings();
  }
  // A stream decoder on r (borrowed; must outlive the decoder) with this
  // configuration's decoder bits.
  api::StreamDecoder NewDecoder(Reader* r) const { return api::StreamDecoder(r, dec_); }

  // Whether data is exactly one JSON value (white space around allowed).
  bool Valid(std::string_view data) const { return encoder::Valid(data).ok; }

  // Freezes the carried configuration again.
  constexpr API Froze() const { return cfg_.Froze(); }

  constexpr const Config& config() const { return cfg_; }
  constexpr encoder::Options EncoderOptions() const { return enc_; }
  constexpr consts::Options DecoderOptions() const { return dec_; }

 private:
  friend struct Config;
  constexpr API(const Config& c, encoder::Options enc, consts::Options dec) : cfg_(c), enc_(enc), dec_(dec) {}

  Config cfg_;
  encoder::Options enc_ = 0;
  consts::Options dec_ = 0;
};

constexpr API Config::Froze() const {
  encoder::Options enc = 0;
  consts::Options dec = 0;
  if (EscapeHTML) enc |= encoder::EscapeHTML;
  if (SortMapKeys) enc |= encoder::SortMapKeys;
  if (CompactMarshaler) enc |= encoder::CompactMarshaler;
  if (NoQuoteTextMarshaler) enc |= encoder::NoQuoteTextMarshaler;
  if (NoNullSliceOrMap) enc |= encoder::NoNullSliceOrMap;
  if (UseInt64) dec |= consts::UseInt64;
  if (UseNumber) dec |= consts::UseNumber;
  if (DisallowUnknownFields) dec |= consts::DisallowUnknownFields;
  if (CopyString) dec |= consts::CopyString;
  if (ValidateString) {
    enc |= encoder::ValidateString;
    dec |= consts::ValidateString;
  }
  if (NoValidateJSONMarshaler) enc |= encoder::NoValidateJSONMarshaler;
  if (NoEncoderNewline) enc |= encoder::NoEncoderNewline;
  if (EncodeNullForInfOrNan) enc |= encoder::EncodeNullForInfOrNan;
  return API(*this, enc, dec);
}

inline constexpr API PlainConfig = Config{}.Froze();
inline constexpr API CompatConfig = [] {
  Config c;
  c.EscapeHTML = true;
  c.SortMapKeys = true;
  c.CompactMarshaler = true;
  c.CopyString = true;
  c.ValidateString = true;
  return c.Froze();
}();
inline constexpr API SpeedConfig = [] {
  Config c;
  c.NoQuoteTextMarshaler = true;
  c.NoValidateJSONMarshaler = true;
  return c.Froze();
}();

// A decode error told without any of the decoded text, for input that may
// hold secrets (keys, session tokens, decrypted data): the decoders' own
// texts quote the input around the fault. What remains is the kind of fault
// and its byte position:
//   "json: syntax error at byte 12: invalid char"
//   "json: cannot decode string at byte 40 into int64"
// Errors of other kinds, whose texts this function cannot vouch for, read
// "json: the document cannot be decoded". Empty stays empty.
inline kit::Error ErrorWithoutInput(const kit::Error& err) {
  if (!err) return err;
  if (const auto* e = kit::As<errors::SyntaxError>(err)) {
    return kit::Error::New(fmt::format("json: syntax error at byte {}: {}", e->Pos, e->ErrMessage()));
  }
  auto type_name = [](const rt::TypeRecord* t) {
    return t == nullptr ? std::string("<nil>") : std::string(t->String());
  };
  if (const auto* e = kit::As<errors::MismatchTypeError>(err)) {
    std::string_view kind = errors::KindWordAt(e->Src, e->Pos);
    return kit::Error::New(fmt::format("json: cannot decode {} at byte {} into {}", kind.empty() ? "a value" : kind,
                                       e->Pos, type_name(e->Type)));
  }
  if (const auto* e = kit::As<errors::UnmarshalTypeError>(err)) {
    return kit::Error::New(fmt::format("json: cannot decode a value into {}", type_name(e->Type)));
  }
  return kit::Error::New("json: the document cannot be decoded");
}

static_assert(CompatConfig.EncoderOptions() == 0x27 && CompatConfig.DecoderOptions() == 0x30);
static_assert(SpeedConfig.EncoderOptions() == 0x48 && SpeedConfig.DecoderOptions() == 0x0);

}  // namespace brisa
