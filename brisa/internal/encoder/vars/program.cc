/*
 * Looks up a type's program in a cache and compiles it on a miss; the encoder's own cache is never
 * destroyed.
 */
#include "brisa/internal/encoder/vars/program.h"

namespace brisa::vars {

caching::ProgramCache& EncoderCache() {
  static auto* c = new caching::ProgramCache(4096);  // programs live for the process
  return *c;
}

kit::Result<caching::Program> FindOrCompile(const rt::TypeRecord* vt, bool addressable, MakeFn make) {
  return FindOrCompile(EncoderCache(), vt, addressable, make);
}

kit::Result<caching::Program> FindOrCompile(caching::ProgramCache& c, const rt::TypeRecord* vt, bool addressable,
                                            MakeFn make) {
  // A hit ignores addressable and make, which matter only when the type is compiled.
  if (caching::Program p = c.Get(vt)) return p;
  return c.Compute(vt, [&](const rt::TypeRecord* t) { return make(t, addressable); });
}

}  // namespace brisa::vars
