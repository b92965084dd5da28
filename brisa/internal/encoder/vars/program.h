// The encoder's program cache and its lookup, shared by both back ends.
//
// A program is whatever the back end's make routine produced for a type: an
// ir::Program for the interpreter, a generated function for the machine-code
// back end. The cache is keyed by the type alone, so the addressable flag of
// the first compilation decides the program every later use of the type
// gets. Thread safety: safe from any thread; lookups of compiled types take
// no lock.
#pragma once

#include "brisa/internal/caching/program_cache.h"
#include "brisa/internal/rt/type.h"
#include "kit/result.h"

namespace brisa::vars {

// Compiles the program of a type (called under the cache's lock).
using MakeFn = kit::Result<caching::Program> (*)(const rt::TypeRecord* vt, bool addressable);

// The program of vt from the encoder's cache, made by `make` on first use.
// A compile error is returned and nothing is cached.
kit::Result<caching::Program> FindOrCompile(const rt::TypeRecord* vt, bool addressable, MakeFn make);

// The same from another back end's cache: programs of different back ends
// never share a cache.
kit::Result<caching::Program> FindOrCompile(caching::ProgramCache& cache, const rt::TypeRecord* vt, bool addressable,
                                            MakeFn make);

// The encoder's program cache (4096 slots at start).
caching::ProgramCache& EncoderCache();

}  // namespace brisa::vars
