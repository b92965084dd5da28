#include "brisa/internal/jit/natives.h"

#include <mutex>
#include <vector>

#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/native/native.h"
#include "brisa/loader/wrap.h"

namespace brisa::jit {

namespace {

struct Bind {
  std::vector<loader::NativeFunc> natives;
  std::vector<loader::NativeStub> stubs;

  template <class Fn>
  void Add(const char* name, Fn fn, loader::Function* var) {
    natives.push_back(loader::NativeFunc{name, native::Addr(fn), kNativeMaxStack});
    stubs.push_back(loader::NativeStub{name, nullptr, var, loader::Signature::Of<Fn>()});
  }
};

}  // namespace

kit::Result<const NativeStubs*> Natives() {
  static std::once_flag once;
  static kit::Result<const NativeStubs*>* made = nullptr;
  std::call_once(once, [] {
    auto* s = new NativeStubs;  // read by generated code for the life of the process
    const native::Routines& r = native::Bound();
    Bind b;
    b.Add("_f64toa", r.f64toa, &s->f64toa);
    b.Add("_f32toa", r.f32toa, &s->f32toa);
    b.Add("_i64toa", r.i64toa, &s->i64toa);
    b.Add("_u64toa", r.u64toa, &s->u64toa);
    b.Add("_quote", r.quote, &s->quote);
    b.Add("_html_escape", r.html_escape, &s->html_escape);
    b.Add("_unquote", r.unquote, &s->unquote);
    b.Add("_lspace", r.lspace, &s->lspace);
    b.Add("_string_stop", r.string_stop, &s->string_stop);
    b.Add("_value", r.value, &s->value);
    b.Add("_vstring", r.vstring, &s->vstring);
    b.Add("_vnumber", r.vnumber, &s->vnumber);
    b.Add("_vsigned", r.vsigned, &s->vsigned);
    b.Add("_vunsigned", r.vunsigned, &s->vunsigned);
    b.Add("_skip_one", r.skip_one, &s->skip_one);
    b.Add("_skip_array", r.skip_array, &s->skip_array);
    b.Add("_skip_object", r.skip_object, &s->skip_object);
    b.Add("_skip_number", r.skip_number, &s->skip_number);
    b.Add("_skip_one_fast", r.skip_one_fast, &s->skip_one_fast);
    b.Add("_validate_one", r.validate_one, &s->validate_one);
    b.Add("_validate_utf8", r.validate_utf8, &s->validate_utf8);
    b.Add("_validate_utf8_fast", r.validate_utf8_fast, &s->validate_utf8_fast);
    b.Add("_lookup_small_key", r.lookup_small_key, &s->lookup_small_key);
    kit::Error err = loader::WrapNative(b.natives, b.stubs, "brisa.native", "brisa/native");
    made = err ? new kit::Result<const NativeStubs*>(err) : new kit::Result<const NativeStubs*>(s);
  });
  return *made;
}

kit::Error Ready() {
  if (kit::Error err = BridgeReady()) return err;
  kit::Result<const NativeStubs*> n = Natives();
  return n ? kit::Error() : n.error();
}

}  // namespace brisa::jit
