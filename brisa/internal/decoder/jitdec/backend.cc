#include "brisa/internal/decoder/jitdec/backend.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/decode.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/decoder/targets/targets.h"

namespace brisa::jitdec {

namespace {

// The document-tree decoder's syntax error for the value at text[start..]
// of ptr_type's element, and in *pos where it stopped; none when it finds
// no syntax error there.
kit::Error TreeSyntaxError(std::string_view text, int64_t start, consts::Options opts, const rt::TypeRecord* ptr_type,
                           int64_t* pos) {
  targets::KeySlot scratch(ptr_type->Elem());
  if (!scratch.ok()) return {};
  int64_t p = start;
  kit::Error err = optdec::Decode(text, &p, opts, ptr_type, scratch.get());
  if (kit::As<errors::SyntaxError>(err) == nullptr) return {};
  *pos = p;
  return err;
}

kit::Error DecodeNamed(std::string_view* text, std::string* owner, int64_t* pos, consts::Options opts,
                       api::Target target) {
  const int64_t start = *pos;
  kit::Error err = Decode(text, owner, pos, opts, target);
  // Any failure: the text may be broken where the generated code only saw
  // a value it could not take (a "-0" for an unsigned target is a malformed
  // number to the parser).
  if (err && target.PtrType != nullptr && target.PtrType->Kind() == rt::Kind::kPointer) {
    if (kit::Error named = TreeSyntaxError(*text, start, opts, target.PtrType, pos)) return named;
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
