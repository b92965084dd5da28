/*
 * Looks up operations in a target's type record and runs them on a raw address, turning a missing
 * operation or a failed status into an error. Held instead reports absence through a null type,
 * and KeySlot reports a failed construction through ok().
 */
#include "brisa/internal/decoder/targets/targets.h"

#include <new>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/rt/describe.h"

namespace brisa::targets {

kit::Error Reset(const rt::TypeRecord* t, void* vp) {
  if (t->ops().assign_default == nullptr) return errors::ErrorType(t);
  return rt::OpError(t->ops().assign_default(vp), t, "reset");
}

kit::Error Pointee(const rt::TypeRecord* ptr, void* vp, void** out) {
  const rt::PointerOps* ops = ptr->pointer_ops();
  // A type with ensure can make its pointee; without it the pointer can only be followed, so null
  // means there is nothing to write into.
  if (ops->ensure != nullptr) {
    *out = ops->ensure(vp);
    if (*out == nullptr) return rt::OpError(rt::OpStatus::kNoMemory, ptr, "allocate");
    return {};
  }
  *out = ops->deref(vp);
  if (*out == nullptr) return errors::ErrorType(ptr);
  return {};
}

HeldPointer Held(const rt::TypeRecord* t, void* vp) {
  rt::HeldFn held = t->HeldOf();
  if (held == nullptr) return {};
  const rt::AnyValue h = held(vp);
  if (h.Type == nullptr || h.Value == nullptr || h.Type->Kind() != rt::Kind::kPointer ||
      h.Type->pointer_ops() == nullptr || h.Type->pointer_ops()->is_null(h.Value)) {
    return {};
  }
  // The pointer lies in the interface value, which the caller may write.
  return {h.Type, const_cast<void*>(h.Value)};
}

namespace {

std::align_val_t AlignOf(const rt::TypeRecord* t) { return std::align_val_t(t->Align ? t->Align : 1); }

}  // namespace

KeySlot::KeySlot(const rt::TypeRecord* t) : t_(t) {
  // A zero size still asks for one byte.
  mem_ = ::operator new(t->Size == 0 ? 1 : t->Size, AlignOf(t));
  ok_ = t->ops().construct != nullptr && t->ops().construct(mem_) == rt::OpStatus::kOk;
}

KeySlot::~KeySlot() {
  // A value that failed to construct must not be destroyed, though its storage is freed either
  // way.
  if (ok_) t_->ops().destroy(mem_);
  ::operator delete(mem_, AlignOf(t_));
}

}  // namespace brisa::targets
