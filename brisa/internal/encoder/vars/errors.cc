/*
 * Builds the encoder's errors and stops the program on states that generated code cannot report as
 * an error. The two fixed errors are made once and shared by reference, while those that name a
 * value or type are made per call.
 */
#include "brisa/internal/encoder/vars/errors.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brisa/internal/encoder/alg/alg.h"
#include "kit/fatal.h"

namespace brisa::vars {

// The base is initialised before the members, so reason is copied into the message before it is
// moved from.
UnsupportedValueError::UnsupportedValueError(std::string value, std::string reason)
    : kit::ErrorRep("json: unsupported value: " + reason), value_(std::move(value)), reason_(std::move(reason)) {}

UnsupportedTypeError::UnsupportedTypeError(const rt::TypeRecord* type)
    : kit::ErrorRep(
          fmt::format("json: unsupported type: {}", type != nullptr ? type->String() : std::string_view("<nil>"))),
      type_(type) {}

const kit::Error& ErrNestingTooDeep() {
  static const kit::Error& err = kit::Sentinel(kit::Error::Make<UnsupportedValueError>("", "Value nesting too deep"));
  return err;
}

const kit::Error& ErrFloatNaNInf() {
  static const kit::Error& err = kit::Sentinel(kit::Error::Make<UnsupportedValueError>("", "NaN or ±Infinite"));
  return err;
}

kit::Error Error_number(std::string_view text) {
  return kit::Error::Make<UnsupportedValueError>(std::string(text),
                                                 "invalid number literal: " + alg::QuoteLiteral(text));
}

kit::Error ErrorUnsupportedType(const rt::TypeRecord* type) { return kit::Error::Make<UnsupportedTypeError>(type); }

void RaisePanic(int64_t code, const void* ptr) {
  if (code == 1) {
    // The header is {pointer, length}: a string or the first two words of a
    // list.
    int64_t len = 0;
    // The length is the second word of the header; a null ptr leaves it reported as 0.
    if (ptr != nullptr) std::memcpy(&len, static_cast<const char*>(ptr) + 8, sizeof(len));
    kit::Fatal(
        fmt::format("val: {{Ptr:nil Len:{}}} has nil pointer while its length is not zero!\n"
                    "The value was most likely changed by another thread while it was being "
                    "encoded; look for a data race on it.",
                    len));
  }
  kit::Fatal("encoder error!");
}

bool IsSimpleByte(const rt::TypeRecord* t) {
  if (t == nullptr || t->Kind() != rt::Kind::kUint8) return false;
  auto offers = [](const rt::TypeRecord* x) {
    return x->FormOffer(rt::Form::kMarshalJSON) != rt::Offer::kNone ||
           x->FormOffer(rt::Form::kMarshalText) != rt::Offer::kNone;
  };
  // The pointer type is asked too, since a form may be offered only through the address; a uint8
  // type with such a form would otherwise count as a plain byte.
  return !offers(t) && !offers(t->PtrTo());
}

}  // namespace brisa::vars
