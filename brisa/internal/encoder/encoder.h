// The encoder's entry points: one value to JSON text, with the option bits
// of encoder/options.h.
//
// A value is encoded by the per-type program of its type (compiler.h), run
// by the back end chosen once at start: the interpreter (vm/vm.h) when
// BRISA_ENCODER_USE_VM is set or no machine-code back end is bound, else
// the machine-code back end. Afterwards the whole text is HTML-escaped
// (EscapeHTML) and its invalid UTF-8 replaced by \ufffd (ValidateString).
//
// Thread safety: the functions may be called from any thread at once; each
// encoding takes its own buffers and state stack from the pools. An Encoder
// or StreamEncoder must not be changed while another thread uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/encoder/alg/alg.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/program.h"
#include "brisa/internal/encoder/vars/stack.h"
#include "brisa/internal/native/types/bytes.h"
#include "brisa/internal/rt/any.h"
#include "brisa/io.h"
#include "kit/result.h"

namespace brisa::encoder {

// The JSON text of v. Nothing is returned on error.
kit::Result<std::string> Encode(rt::AnyValue v, Options opts);
// Appends the finished JSON text of v to *buf. After a failure *buf holds
// its earlier bytes followed by an unspecified part of the text.
kit::Error EncodeInto(types::Bytes* buf, rt::AnyValue v, Options opts);
// As Encode, then indented: members and elements on their own lines of
// prefix + one indent per level, ": " after keys.
kit::Result<std::string> EncodeIndented(rt::AnyValue v, std::string_view prefix, std::string_view indent, Options opts);
// Whether data is one JSON value (with white space around); where it
// starts, or where it went wrong.
alg::ValidResult Valid(std::string_view data);

// Encoding with fixed options and optional indentation.
class Encoder {
 public:
  Options Opts = 0;

  kit::Result<std::string> Encode(rt::AnyValue v) const;
  template <class T>
  kit::Result<std::string> EncodeValue(const T& v) const {
    return Encode(rt::AnyValue::Of(v));
  }

  Encoder& SortKeys() {
    Opts |= SortMapKeys;
    return *this;
  }
  void SetEscapeHTML(bool on) { Set(EscapeHTML, on); }
  void SetCompactMarshaler(bool on) { Set(CompactMarshaler, on); }
  void SetNoQuoteTextMarshaler(bool on) { Set(NoQuoteTextMarshaler, on); }
  void SetValidateString(bool on) { Set(ValidateString, on); }
  void SetNoValidateJSONMarshaler(bool on) { Set(NoValidateJSONMarshaler, on); }
  void SetNoEncoderNewline(bool on) { Set(NoEncoderNewline, on); }
  void SetIndent(std::string_view prefix, std::string_view indent) {
    prefix_ = std::string(prefix);
    indent_ = std::string(indent);
  }
  bool Indented() const { return !prefix_.empty() || !indent_.empty(); }
  const std::string& Prefix() const { return prefix_; }
  const std::string& Indent() const { return indent_; }

 private:
  void Set(Options bit, bool on) { Opts = on ? (Opts | bit) : (Opts & ~bit); }
  std::string prefix_;
  std::string indent_;
};

// Writes each encoded value to a writer, followed by a newline unless
// NoEncoderNewline is set. The writer is borrowed and must outlive the
// encoder.
class StreamEncoder : public Encoder {
 public:
  explicit StreamEncoder(Writer* w) : w_(w) {}

  kit::Error Encode(rt::AnyValue v) const;
  template <class T>
  kit::Error EncodeValue(const T& v) const {
    return Encode(rt::AnyValue::Of(v));
  }

 private:
  Writer* w_;
};

// ---- Back ends ----

// Appends the JSON text of the value at p of type vt (vt null: "null").
using TypedPointerFn = kit::Error (*)(types::Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb,
                                      uint64_t opts);

struct BackEnd {
  const char* name = "";
  TypedPointerFn encode = nullptr;
  vars::MakeFn make = nullptr;
  // Whether the back end can run in this process (a machine-code back end:
  // whether executable memory can be had). Null means always. A back end
  // that is not ready is passed over for the interpreter.
  kit::Error (*ready)() = nullptr;
  // The cache of the programs `make` produces; null: the interpreter's
  // (vars::EncoderCache).
  caching::ProgramCache* cache = nullptr;
};

// The interpreter.
const BackEnd& VMBackEnd();
// Offers a machine-code back end in place of the generated encoders
// (x86/backend.h, offered from the start); it becomes the default unless
// BRISA_ENCODER_USE_VM is set or it is not ready. Must be called before the first encoding
// (the choice is made once).
void SetMachineCodeBackEnd(const BackEnd& be);
// The back end in use (chosen on first call).
const BackEnd& CurrentBackEnd();
// Rebind on demand (tests and tools): the interpreter, or the machine-code
// back end when one was offered and is ready (false otherwise).
void ForceUseVM();
bool ForceUseJit();

// Compiles and caches the program of vt ahead of use (nothing happens when
// it is cached already).
kit::Error Pretouch(const rt::TypeRecord* vt);

// The interpreter's make routine: compiles an ir::Program.
kit::Result<caching::Program> MakeEncoderVM(const rt::TypeRecord* vt, bool addressable);

}  // namespace brisa::encoder
