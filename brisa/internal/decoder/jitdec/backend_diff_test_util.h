// Test-only: what each decoding back end, called as the codec calls it,
// makes of a text (backend_diff_test.cc, backend_fuzz_test.cc).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "brisa/api.h"
#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"

namespace brisa::jitdec {

// What one back end made of a text.
struct Outcome {
  std::string err;  // "" for none
  int64_t pos = 0;
  std::string value;  // the target encoded again, unless a syntax error stopped it
  bool syntax = false;
};

// Decodes text into a T that starts as *init (a fresh one without).
template <class T>
Outcome DecodeWith(const api::BackEnd& be, const std::string& text, consts::Options opts, const T* init = nullptr) {
  T v{};
  if constexpr (std::is_copy_assignable_v<T>) {
    if (init != nullptr) v = *init;
  }
  std::string owner;
  std::string_view t = text;
  Outcome o;
  const kit::Error err = be.decode(&t, &owner, &o.pos, opts, api::Target::Of(&v));
  o.err = err ? err.Message() : "";
  o.syntax = kit::As<errors::SyntaxError>(err) != nullptr;
  // After a syntax error the target holds what was decoded before it,
  // which differs by design: the document-tree decoder parses the whole
  // text before it writes anything.
  if (!o.syntax) {
    kit::Result<std::string> out = PlainConfig.Marshal(v);
    o.value = out ? *out : "encode: " + out.error().Message();
  }
  return o;
}

inline std::string Show(const Outcome& o) {
  return "err " + testing::PrintToString(o.err) + " pos " + std::to_string(o.pos) + " value " + o.value;
}

// Whether two outcomes are the same decode.
inline bool Same(const Outcome& a, const Outcome& b) { return a.err == b.err && a.pos == b.pos && a.value == b.value; }

}  // namespace brisa::jitdec
