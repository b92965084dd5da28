// Type conversion: copies a value of one shape into a record of another by
// the records' structure keys.
//
// Convert walks the source into structure events (fold.h) and builds the
// target from them (unfold.h): a dynamic value decoded from an old JSON
// document becomes a typed record, or a record of one layout becomes one of
// another. Time values travel folded ([bits, seconds], timestamp.h); a time
// field accepts that form or RFC 3339 text.
//
//   file::State st;
//   if (kit::Error err = typeconv::Convert(&st, entry)) ...  // entry: brisa::Value
//
// On failure the target may be partly written.
//
// Thread-safe: every conversion takes its own converter from a process-wide
// pool.
#pragma once

#include <memory>

#include "basis/typeconv/fold.h"
#include "basis/typeconv/unfold.h"
#include "brisa/describe.h"
#include "kit/errors.h"

namespace typeconv {

// One walker and one builder, wired together. Both are made on first use
// and dropped together after a failed conversion, so that no state of a
// failed walk leaks into the next. Not thread-safe; use one per thread (the
// pool does).
class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Fills the target (type `to_type` at `to`) from the source (type
  // `from_type` at `from`).
  kit::Error Convert(const brisa::rt::TypeRecord* to_type, void* to, const brisa::rt::TypeRecord* from_type,
                     const void* from);

  // Whether the walker and builder exist (for tests of the rebuild).
  bool Ready() const { return fold_ != nullptr && unfold_ != nullptr; }

 private:
  void Init();

  std::unique_ptr<Unfolder> unfold_;
  std::unique_ptr<Folder> fold_;
};

// A converter from the process-wide pool (made on demand), and back.
std::unique_ptr<Converter> TakeConverter();
void ReturnConverter(std::unique_ptr<Converter> c);

// Converts with a pooled converter.
kit::Error ConvertTyped(const brisa::rt::TypeRecord* to_type, void* to, const brisa::rt::TypeRecord* from_type,
                        const void* from);

template <class To, class From>
kit::Error Convert(To* to, const From& from) {
  return ConvertTyped(brisa::rt::TypeOf<To>(), to, brisa::rt::TypeOf<From>(), &from);
}

}  // namespace typeconv
