// The decoder front end for a text held in memory, and the choice of the
// decoding back end.
//
// A Decoder decodes one value at a time from a text it borrows (the caller
// keeps the text alive while the decoder is used). The back end may decode
// from a corrected private copy of the text (invalid UTF-8 replaced by
// U+FFFD under ValidateString); the decoder then owns that copy and Pos and
// error positions refer to it.
//
// The back end is chosen once, on first use: by default the machine-code
// decoder (jitdec, offered from the start; SetMachineCodeBackEnd replaces
// it) when executable memory can be had, else the document-tree decoder
// (optdec), which gives the same results. The switch BRISA_USE_OPTDEC="1"
// asks for the document-tree decoder.
//
// A Decoder belongs to one thread at a time; back ends are safe from any
// number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::api {

// A typed destination: PtrType describes a pointer type whose element is the
// destination's type, Ptr is the destination's address. A null PtrType (no
// destination at all) or a null Ptr is refused with an
// errors::InvalidUnmarshalError.
struct Target {
  const rt::TypeRecord* PtrType = nullptr;
  void* Ptr = nullptr;

  template <class T>
  static Target Of(T* p) {
    return {rt::TypeOf<T>()->PtrTo(), p};
  }
};

// Decodes the value at (*text)[*pos..] into target and moves *pos past it.
// When the back end decodes from a corrected copy of the text, it stores the
// copy in *owner and points *text at it.
using DecodeFn = kit::Error (*)(std::string_view* text, std::string* owner, int64_t* pos, consts::Options opts,
                                Target target);
// Prepares the decoder of a type (a value type, not a pointer) ahead of use.
using PretouchFn = kit::Error (*)(const rt::TypeRecord* type);

struct BackEnd {
  const char* name = "";
  DecodeFn decode = nullptr;
  PretouchFn pretouch = nullptr;
  // Whether the back end can run in this process (for the machine-code
  // decoder: whether executable memory can be had). Null means always.
  kit::Error (*ready)() = nullptr;
};

// The document-tree decoder.
const BackEnd& OptDecBackEnd();
// Offers the machine-code decoder. Must be called before the first decoding
// (the choice is made once).
void SetMachineCodeBackEnd(const BackEnd& be);
// The back end for a switch setting: with use_optdec, or when no
// machine-code decoder was offered or it is not ready, the document-tree
// decoder.
const BackEnd& ChooseBackEnd(bool use_optdec);
// The process's back end, chosen from BRISA_USE_OPTDEC on first use and
// never changed afterwards.
const BackEnd& Selected();

// Prepares the decoder of T with the selected back end. Optional: decoders
// are prepared on first use anyway.
kit::Error Pretouch(const rt::TypeRecord* type);

// The message of a bit set that asks for both UseInt64 and UseNumber.
inline constexpr std::string_view kBothNumberModes = "can't set OptionUseInt64 and OptionUseNumber both!";

class Decoder {
 public:
  // A decoder at position 0 of text (borrowed), with no option bits.
  explicit Decoder(std::string_view text = {}) : s_(text) {}

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Replaces the option bits. UseInt64 together with UseNumber is a misuse:
  // the bits are refused (returned error) and every later Decode fails with
  // the same message until valid bits are set.
  kit::Error SetOptions(consts::Options bits);
  consts::Options Options() const { return f_; }

  void UseInt64() { f_ = (f_ & ~(consts::UseInt64 | consts::UseNumber)) | consts::UseInt64; }
  void UseNumber() { f_ = (f_ & ~consts::UseInt64) | consts::UseNumber; }
  void UseUnicodeErrors() { f_ |= consts::UseUnicodeErrors; }
  void DisallowUnknownFields() { f_ |= consts::DisallowUnknownFields; }
  void CopyString() { f_ |= consts::CopyString; }
  void ValidateString() { f_ |= consts::ValidateString; }

  // Where the next value starts.
  int64_t Pos() const { return i_; }
  // The text being decoded (the corrected copy when the back end made one).
  std::string_view Text() const { return s_; }
  // Starts over on a new text (borrowed).
  void Reset(std::string_view text) {
    s_ = text;
    i_ = 0;
    owner_.clear();
  }

  // Decodes the value at Pos into target and moves Pos past it.
  kit::Error Decode(Target target);
  template <class T>
  kit::Error DecodeInto(T* v) {
    return Decode(Target::Of(v));
  }

  // None when only white space (space, tab, line feed, carriage return)
  // follows Pos; else a syntax error (invalid char) at the first other byte.
  // Pos does not move.
  kit::Error CheckTrailings() const;

 private:
  std::string_view s_;
  std::string owner_;  // the corrected copy s_ may point into
  int64_t i_ = 0;
  consts::Options f_ = 0;
  bool misuse_ = false;
};

}  // namespace brisa::api
