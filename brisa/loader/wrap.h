// Call stubs for System V routines: the native scanning routines and the
// C++ helpers that generated code calls.
//
// WrapNative publishes each routine's entry address and, where asked, makes
// a stub (brisa/loader/internal/abi) through which generated code calls the
// routine with its own register convention. The stubs are loaded together
// as one module named modulename + "/kio", each named after its routine +
// "_kio", with its stack-delta table (0 over the stack check, the frame size
// over the body, 0 over the growth path). The routines themselves are
// compiled into the program, so no code of theirs is copied.
//
// Thread safety: WrapNative writes the entry words and Function variables
// without synchronisation; callers run it once (under a once flag) before
// anyone reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brisa/loader/internal/abi/abi.h"
#include "brisa/loader/loader.h"
#include "kit/errors.h"

namespace brisa::loader {

// The signature of a routine under the C++ types it is declared with:
// Signature::Of<QuoteFn>().
using Signature = abi::FuncType;

// One routine: its name, entry address and the most stack it uses.
struct NativeFunc {
  std::string Name;
  uintptr_t Entry = 0;
  uint64_t MaxStack = 0;
};

// One binding request for the routines named NativeName.
struct NativeStub {
  std::string NativeName;
  uintptr_t* EntryOut = nullptr;  // receives the entry address (optional)
  Function* FuncVar = nullptr;    // receives the stub (optional)
  Signature Type;                 // the routine's signature, for the stub
};

// The stub frame: four scratch words above the routine's return address.
constexpr int kStubLocals = 4;

// Publishes entries and builds the stubs. Two routines of one name make two
// stubs, the variable keeping the second; a request naming no routine is
// skipped. Fails (writing nothing) on a signature the stubs cannot carry or
// when the stubs cannot be loaded.
kit::Error WrapNative(const std::vector<NativeFunc>& natives, const std::vector<NativeStub>& stubs,
                      const std::string& modulename, const std::string& filename);

}  // namespace brisa::loader
