#include "brisa/internal/decoder/api/decoder.h"

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/envs/envs.h"
#include "brisa/internal/native/types/jsonchar.h"

namespace brisa::api {
namespace {

using types::IsSpace;

kit::Error OptDecDecode(std::string_view* text, std::string* owner, int64_t* pos, consts::Options opts, Target target) {
  std::string corrected;
  kit::Error err = optdec::Decode(*text, pos, opts, target.PtrType, target.Ptr, &corrected);
  // An empty text is valid UTF-8, so a non-empty copy means a correction.
  if (!corrected.empty()) {
    *owner = std::move(corrected);
    *text = *owner;
  }
  return err;
}

kit::Error OptDecPretouch(const rt::TypeRecord* type) { return optdec::Pretouch(type); }

}  // namespace

const BackEnd& OptDecBackEnd() {
  static const BackEnd b{"optdec", &OptDecDecode, &OptDecPretouch};
  return b;
}

const BackEnd& ChooseBackEnd(bool use_optdec) {
  // The machine-code decoder is not built; the document-tree decoder gives
  // the same results and errors and stands in for it.
  (void)use_optdec;
  return OptDecBackEnd();
}

const BackEnd& Selected() {
  static const BackEnd& b = ChooseBackEnd(envs::UseOptDec());
  return b;
}

kit::Error Pretouch(const rt::TypeRecord* type) { return Selected().pretouch(type); }

kit::Error Decoder::SetOptions(consts::Options bits) {
  if ((bits & consts::UseInt64) != 0 && (bits & consts::UseNumber) != 0) {
    misuse_ = true;
    return kit::Error::New(std::string(kBothNumberModes));
  }
  misuse_ = false;
  f_ = bits;
  return {};
}

kit::Error Decoder::Decode(Target target) {
  if (misuse_) return kit::Error::New(std::string(kBothNumberModes));
  return Selected().decode(&s_, &owner_, &i_, f_, target);
}

kit::Error Decoder::CheckTrailings() const {
  const int64_t n = static_cast<int64_t>(s_.size());
  int64_t p = i_ < 0 ? 0 : i_;
  while (p < n && IsSpace(s_[static_cast<size_t>(p)])) p++;
  if (p >= n) return {};
  return errors::ErrorWrap(s_, p, types::kErrInvalidChar);
}

}  // namespace brisa::api
