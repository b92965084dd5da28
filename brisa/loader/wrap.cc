/*
 * Matches each binding request to the routines by name, builds a stub for each match that wants
 * one, and loads all the stub code as a single module. The main loop only gathers: code bytes in
 * text, their descriptions in funcs, destinations in pending. Callers' variables are written in
 * the last loop, after every step that can fail, so an error return leaves them untouched.
 */
#include "brisa/loader/wrap.h"

namespace brisa::loader {

namespace {

constexpr uint8_t kFlagAsm = 4;  // hand-written machine code: the routines and their stubs

}  // namespace

kit::Error WrapNative(const std::vector<NativeFunc>& natives, const std::vector<NativeStub>& stubs,
                      const std::string& modulename, const std::string& filename) {
  struct Pending {
    uintptr_t* entry_out;
    uintptr_t entry;
    Function* var;  // null: entry only
  };
  std::vector<Pending> pending;
  std::vector<uint8_t> text;
  std::vector<Func> funcs;
  for (const NativeStub& stub : stubs) {
    for (const NativeFunc& nf : natives) {
      if (nf.Name != stub.NativeName) continue;
      // An entry-only request never reaches stub generation, so its Type may stay empty.
      if (stub.FuncVar == nullptr) {
        pending.push_back(Pending{stub.EntryOut, nf.Entry, nullptr});
        continue;
      }
      kit::Result<abi::FunctionLayout> layout = abi::NewFunctionLayout(stub.Type);
      if (!layout) return kit::Errorf("wrap native {} fail: {}", nf.Name, layout.error());
      abi::Frame frame(*layout, std::vector<bool>(kStubLocals, false), true);
      kit::Result<abi::Stub> s = abi::CallC(nf.Entry, frame, nf.MaxStack);
      if (!s) return kit::Errorf("wrap native {} fail: {}", nf.Name, s.error());
      // Taken before this stub's bytes are appended to text: the current size is where they will
      // start.
      const auto off = static_cast<uint32_t>(text.size());
      const auto len = static_cast<uint32_t>(s->code.size());
      Func f;
      f.Flag = kFlagAsm;
      f.ArgsSize = layout->ArgSize();
      f.EntryOff = off;
      f.TextSize = len;
      f.Name = nf.Name + "_kio";
      // With a 15-byte check, a 16-byte growth path, a 40-byte frame and len 100, the ranges are 0
      // up to 15, 40 up to 84 and 0 up to 100.
      f.Pcsp =
          Pcdata{{{s->stack_check_size, 0}, {len - s->grow_stack_size, static_cast<int32_t>(frame.Size())}, {len, 0}}};
      f.Pcfile = Pcdata{{{len, 0}}};
      f.Pcline = Pcdata{{{len, 1}}};
      f.PcUnsafePoint = Pcdata{{{len, -2}}};
      f.PcStackMapIndex = Pcdata{{{len, 0}}};
      f.ArgsPointerMaps = loaderrt::MapOf(frame.ArgPtrs());
      f.LocalsPointerMaps = loaderrt::MapOf(frame.LocalPtrs());
      funcs.push_back(std::move(f));
      text.insert(text.end(), s->code.begin(), s->code.end());
      pending.push_back(Pending{stub.EntryOut, nf.Entry, stub.FuncVar});
    }
  }
  // With no stub there is nothing to load (a region of no bytes cannot be
  // had), and the entries are published alone.
  std::vector<Function> loaded;
  if (!funcs.empty()) {
    kit::Result<std::vector<Function>> r = Load(text, funcs, modulename + "/kio", {filename + ".kio"});
    if (!r) return kit::Errorf("wrap native {} fail: {}", modulename, r.error());
    loaded = std::move(*r);
  }
  // Walks pending and loaded in step. Entry-only items added nothing to funcs, so next advances
  // only for items with a variable; this relies on Load returning the functions in funcs order.
  size_t next = 0;
  for (const Pending& p : pending) {
    if (p.entry_out != nullptr) *p.entry_out = p.entry;
    if (p.var != nullptr) *p.var = loaded[next++];
  }
  return {};
}

}  // namespace brisa::loader
