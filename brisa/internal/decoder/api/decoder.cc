/*
 * Decodes values from a text in memory through a back end picked once per process. Decoder keeps
 * the text, position and option bits, and hands their state to the selected back end, which
 * advances the position and may swap the text for a corrected copy. The choice falls back to the
 * document-tree decoder when the offered one is not ready.
 */
#include "brisa/internal/decoder/api/decoder.h"

#include <mutex>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/backend.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/envs/envs.h"
#include "brisa/internal/native/types/jsonchar.h"

namespace brisa::api {
namespace {

using types::IsSpace;

kit::Error OptDecDecode(std::string_view* text, std::string* owner, int64_t* pos, consts::Options opts, Target target) {
  // A separate string, because after an earlier correction the text being read may itself lie in
  // *owner. The copy is adopted even when decoding fails, so that error positions match the text.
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

namespace {

struct Offered {
  std::mutex mu;
  bool have = false;
  BackEnd be;
};
// The machine-code decoder is offered from the start; it serves unless
// BRISA_USE_OPTDEC is "1" or executable memory cannot be had.
Offered& TheOffered() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed.
  static auto* o = [] {
    auto* off = new Offered;
    off->be = jitdec::JitBackEnd();
    off->have = true;
    return off;
  }();
  return *o;
}

}  // namespace

void SetMachineCodeBackEnd(const BackEnd& be) {
  Offered& o = TheOffered();
  std::lock_guard<std::mutex> lock(o.mu);
  o.be = be;
  o.have = true;
}

const BackEnd& ChooseBackEnd(bool use_optdec) {
  Offered& o = TheOffered();
  std::lock_guard<std::mutex> lock(o.mu);
  if (use_optdec || !o.have || (o.be.ready != nullptr && !o.be.ready().ok())) return OptDecBackEnd();
  return o.be;
}

const BackEnd& Selected() {
  static const BackEnd& b = ChooseBackEnd(envs::UseOptDec());
  return b;
}

kit::Error Pretouch(const rt::TypeRecord* type) { return Selected().pretouch(type); }

kit::Error Decoder::SetOptions(consts::Options bits) {
  if ((bits & consts::UseInt64) != 0 && (bits & consts::UseNumber) != 0) {
    // The previous bits stay in f_; the flag alone makes later decodes fail.
    misuse_ = true;
    return kit::Error::New(std::string(kBothNumberModes));
  }
  misuse_ = false;
  f_ = bits;
  return {};
}

kit::Error Decoder::Decode(Target target) {
  // Checked before the back end runs, so the position does not move.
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
