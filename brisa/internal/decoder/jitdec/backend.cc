#include "brisa/internal/decoder/jitdec/backend.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/decode.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/decoder/optdec/parser.h"

namespace brisa::jitdec {

namespace {

kit::Error DecodeNamed(std::string_view* text, std::string* owner, int64_t* pos, consts::Options opts,
                       api::Target target) {
  const int64_t start = *pos;
  // A type whose code cannot be made (code memory refused, or a kind the
  // generated decoders do not take) is the document-tree decoder's for the
  // life of the process; its compile is not tried again.
  if (target.PtrType != nullptr && target.PtrType->Kind() == rt::Kind::kPointer && target.Ptr != nullptr &&
      !TheDriver().FindOrCompile(target.PtrType->Elem())) {
    return api::OptDecBackEnd().decode(text, owner, pos, opts, target);
  }
  kit::Error err = Decode(text, owner, pos, opts, target);
  // Any failure: the text may be broken where the generated code stopped
  // early or only saw a value it could not take. The text is parsed once
  // more, and nothing else: no value is decoded again and no type's own
  // form runs twice.
  if (err && target.PtrType != nullptr && target.PtrType->Kind() == rt::Kind::kPointer && target.Ptr != nullptr &&
      kit::As<errors::InvalidUnmarshalError>(err) == nullptr) {
    int64_t p = -1;
    kit::Error named = optdec::SyntaxCheck(*text, start, opts, target.PtrType, &p);
    // The parser reads the whole value whatever stopped the generated code,
    // and the decode ends where it stopped, as the document-tree decoder's
    // does.
    if (p < 0) return err;
    *pos = p;
    if (kit::As<errors::SyntaxError>(named) != nullptr) return named;
    // Well-formed text that the generated code still calls malformed is a
    // number that its target cannot take as written ("-0" for an unsigned
    // integer, a number beyond the double range for a dynamic value), named
    // as the document-tree decoder names it.
    if (const auto* se = kit::As<errors::SyntaxError>(err); se != nullptr) {
      const int code = se->Code == types::kErrInvalidNumber   ? optdec::kCodeInvalidNumber
                       : se->Code == types::kErrFloatInfinity ? optdec::kCodeFloatInf
                                                              : optdec::kCodeOK;
      if (code != optdec::kCodeOK) {
        return kit::Error::Make<errors::SyntaxError>(se->Pos, se->Src, types::kErrOK,
                                                     std::string(optdec::ParseCodeMessage(code)));
      }
    }
  }
  return err;
}

}  // namespace

const api::BackEnd& JitBackEnd() {
  static const api::BackEnd be = [] {
    api::BackEnd b = MachineCodeBackEnd();
    b.decode = &DecodeNamed;
    return b;
  }();
  return be;
}

}  // namespace brisa::jitdec
