// The call stubs of the native routines, for generated code.
//
// The stubs bind the routines of the build selected at start
// (native::Bound(); their raw entries are native::Addr of the same table)
// and are made once, on first use, in the module "brisa.native/kio". Each
// stub takes the routine's arguments in the register convention's order
// (AX, BX, CX, DI, SI; floats in X0) and returns its result in AX (or X0).
// Thread safety: NativeStubs may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brisa/loader/loader.h"
#include "brisa/loader/wrap.h"
#include "kit/result.h"

namespace brisa::jit {

struct NativeStubs {
  loader::Function f64toa, f32toa, i64toa, u64toa;
  loader::Function quote, html_escape, unquote;
  loader::Function lspace, string_stop, value;
  loader::Function vstring, vnumber, vsigned, vunsigned;
  loader::Function skip_one, skip_array, skip_object, skip_number, skip_one_fast, validate_one;
  loader::Function validate_utf8, validate_utf8_fast, lookup_small_key;
};

// The stack the routines may use below their stub's frame.
constexpr uint64_t kNativeMaxStack = 4096;

// Call stubs for System V functions (the native routines, the C++ call-outs
// of the back ends), loaded together as one module by Wrap. Each stub's
// Function goes into the variable given to Add.
class StubSet {
 public:
  template <class Fn>
  void Add(const char* name, Fn fn, uint64_t max_stack, loader::Function* var) {
    natives_.push_back(loader::NativeFunc{name, reinterpret_cast<uintptr_t>(fn), max_stack});
    stubs_.push_back(loader::NativeStub{name, nullptr, var, loader::Signature::Of<Fn>()});
  }
  kit::Error Wrap(const std::string& modulename, const std::string& filename) const {
    return loader::WrapNative(natives_, stubs_, modulename, filename);
  }

 private:
  std::vector<loader::NativeFunc> natives_;
  std::vector<loader::NativeStub> stubs_;
};

kit::Result<const NativeStubs*> Natives();

// Whether generated code can run in this process: the entry bridge and the
// native stubs load (they fail where executable memory is refused). The
// machine-code back ends offer it as their ready check, so that the
// interpreter and the document-tree decoder serve instead.
kit::Error Ready();

}  // namespace brisa::jit
