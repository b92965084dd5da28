/*
 * Builds the table of call stubs through which generated code reaches the bound native routines,
 * and reports whether that table and the entry bridge could be loaded. The first call to Natives
 * does the work under a once flag and keeps the outcome, success or error, for all later callers;
 * Ready combines it with the bridge's own cached outcome.
 */
#include "brisa/internal/jit/natives.h"

#include <mutex>

#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/native/native.h"

namespace brisa::jit {

kit::Result<const NativeStubs*> Natives() {
  static std::once_flag once;
  static kit::Result<const NativeStubs*>* made = nullptr;
  std::call_once(once, [] {
    auto* s = new NativeStubs;  // read by generated code for the life of the process
    const native::Routines& r = native::Bound();
    StubSet b;
    // Add derives the stub's signature from the function pointer's type, so it needs the typed
    // table entry, not a bare address. It only records the request: the field of s is filled when
    // Wrap runs, so a new routine's Add must come before that.
    b.Add("_f64toa", r.f64toa, kNativeMaxStack, &s->f64toa);
    b.Add("_f32toa", r.f32toa, kNativeMaxStack, &s->f32toa);
    b.Add("_i64toa", r.i64toa, kNativeMaxStack, &s->i64toa);
    b.Add("_u64toa", r.u64toa, kNativeMaxStack, &s->u64toa);
    b.Add("_quote", r.quote, kNativeMaxStack, &s->quote);
    b.Add("_html_escape", r.html_escape, kNativeMaxStack, &s->html_escape);
    b.Add("_unquote", r.unquote, kNativeMaxStack, &s->unquote);
    b.Add("_lspace", r.lspace, kNativeMaxStack, &s->lspace);
    b.Add("_string_stop", r.string_stop, kNativeMaxStack, &s->string_stop);
    b.Add("_value", r.value, kNativeMaxStack, &s->value);
    b.Add("_vstring", r.vstring, kNativeMaxStack, &s->vstring);
    b.Add("_vnumber", r.vnumber, kNativeMaxStack, &s->vnumber);
    b.Add("_vsigned", r.vsigned, kNativeMaxStack, &s->vsigned);
    b.Add("_vunsigned", r.vunsigned, kNativeMaxStack, &s->vunsigned);
    b.Add("_skip_one", r.skip_one, kNativeMaxStack, &s->skip_one);
    b.Add("_skip_array", r.skip_array, kNativeMaxStack, &s->skip_array);
    b.Add("_skip_object", r.skip_object, kNativeMaxStack, &s->skip_object);
    b.Add("_skip_number", r.skip_number, kNativeMaxStack, &s->skip_number);
    b.Add("_skip_one_fast", r.skip_one_fast, kNativeMaxStack, &s->skip_one_fast);
    b.Add("_validate_one", r.validate_one, kNativeMaxStack, &s->validate_one);
    b.Add("_validate_utf8", r.validate_utf8, kNativeMaxStack, &s->validate_utf8);
    b.Add("_validate_utf8_fast", r.validate_utf8_fast, kNativeMaxStack, &s->validate_utf8_fast);
    b.Add("_lookup_small_key", r.lookup_small_key, kNativeMaxStack, &s->lookup_small_key);
    // A failure here is cached too, so later calls return the same error without trying again.
    kit::Error err = b.Wrap("brisa.native", "brisa/native");
    made = err ? new kit::Result<const NativeStubs*>(err) : new kit::Result<const NativeStubs*>(s);
  });
  return *made;
}

kit::Error Ready() {
  // An Error tests true when it holds a failure, so an empty one means ready.
  if (kit::Error err = BridgeReady()) return err;
  kit::Result<const NativeStubs*> n = Natives();
  return n ? kit::Error() : n.error();
}

}  // namespace brisa::jit
