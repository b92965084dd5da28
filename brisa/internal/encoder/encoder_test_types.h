// Records and helpers shared by the encoder's tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/result.h"

namespace enc_test {

// A type that contains itself through Next, so its description refers back to itself. A chain ends
// at a null Next, and each node owns the rest of it.
struct Node {
  std::string Name;
  std::unique_ptr<Node> Next;
};
BRISA_DESCRIBE_BEGIN(Node, "enc_test.Node")
  BRISA_FIELD(Name, R"(json:"name")")
  BRISA_FIELD(Next, R"(json:"next")")
BRISA_DESCRIBE_END()

struct Omit {
  int64_t A = 0;
  std::string B;
  int16_t C = 0;
  double F = 0;
  // E and EOmit are both arrays of length zero and differ only in their tags: EOmit carries
  // omitempty and E does not.
  std::array<int32_t, 0> E{};
  std::array<int32_t, 0> EOmit{};
  brisa::Value V;
  std::vector<int32_t> L;
  std::map<std::string, int32_t> M;
  // P and O are two layouts of an absent value: P is absent when its pointer word is zero, O when
  // it is disengaged, which is_nil can tell only through the type's description.
  std::unique_ptr<int32_t> P;
  std::optional<int32_t> O;
  bool T = false;
  float F32 = 0;
};
BRISA_DESCRIBE_BEGIN(Omit, "enc_test.Omit")
  BRISA_FIELD(A, R"(json:"a,omitempty")")
  BRISA_FIELD(B, R"(json:"b,omitempty")")
  BRISA_FIELD(C, R"(json:"c,omitempty")")
  BRISA_FIELD(F, R"(json:"f,omitempty")")
  BRISA_FIELD(E, R"(json:"e")")
  BRISA_FIELD(EOmit, R"(json:"eo,omitempty")")
  BRISA_FIELD(V, R"(json:"v,omitempty")")
  BRISA_FIELD(L, R"(json:"l,omitempty")")
  BRISA_FIELD(M, R"(json:"m,omitempty")")
  BRISA_FIELD(P, R"(json:"p,omitempty")")
  BRISA_FIELD(O, R"(json:"o,omitempty")")
  BRISA_FIELD(T, R"(json:"t,omitempty")")
  BRISA_FIELD(F32, R"(json:"f32,omitempty")")
BRISA_DESCRIBE_END()

struct Stringed {
  std::string S;
  int64_t I = 0;
  std::unique_ptr<int32_t> P;
  std::optional<bool> O;
  double D = 0;
  std::vector<int32_t> L;
};
BRISA_DESCRIBE_BEGIN(Stringed, "enc_test.Stringed")
  BRISA_FIELD(S, R"(json:"s,string")")
  BRISA_FIELD(I, R"(json:"i,string")")
  BRISA_FIELD(P, R"(json:"p,string")")
  BRISA_FIELD(O, R"(json:"o,string")")
  BRISA_FIELD(D, R"(json:"d,string")")
  BRISA_FIELD(L, R"(json:"l,string")")
BRISA_DESCRIBE_END()

// A type with its own JSON form, configurable per value.
struct Raw {
  std::string text;
  bool fail = false;
  // fail wins over text. Otherwise text is returned unchecked, so it can hold spaces or malformed
  // JSON, and it is empty by default.
  kit::Result<std::string> MarshalJSON() const {
    if (fail) return kit::Error::New("raw refused");
    return text;
  }
};
BRISA_DESCRIBE_BEGIN(Raw, "enc_test.Raw")
BRISA_DESCRIBE_END()

// A type with its own text form.
struct Color {
  int32_t v = 0;
  // Returns bare text, c7 for v = 7; JSON quotes are not part of it.
  kit::Result<std::string> MarshalText() const { return "c" + std::to_string(v); }
};
BRISA_DESCRIBE_BEGIN(Color, "enc_test.Color")
BRISA_DESCRIBE_END()

// A byte-sized type with its own text form: lists of it are not base64.
struct Letter {
  uint8_t b = 'a';
  kit::Result<std::string> MarshalText() const { return std::string(1, static_cast<char>(b)); }
};
// Described with the Uint8 kind, Letter passes the kind test of vars::IsSimpleByte, and its text
// form is what makes that function return false.
BRISA_DESCRIBE_AS(Letter, Uint8, "enc_test.Letter")

// A form offered only through the address.
struct ByAddr {
  int32_t n = 0;
  // Not const, so it needs a modifiable object. The quotes belong to the result because it is JSON
  // already: n = 5 gives "addr5" with them.
  kit::Result<std::string> MarshalJSON() { return "\"addr" + std::to_string(n) + "\""; }
};
BRISA_DESCRIBE_BEGIN(ByAddr, "enc_test.ByAddr")
  BRISA_FIELD(n, R"(json:"n")")
BRISA_DESCRIBE_END()

struct Level3 {
  int32_t Z = 3;
};
BRISA_DESCRIBE_BEGIN(Level3, "enc_test.Level3")
  BRISA_FIELD(Z, R"(json:"z")")
BRISA_DESCRIBE_END()
struct Level2 {
  Level3 L;
};
BRISA_DESCRIBE_BEGIN(Level2, "enc_test.Level2")
  BRISA_FIELD(L, R"(json:"l")")
BRISA_DESCRIBE_END()
struct Level1 {
  Level2 L;
};
BRISA_DESCRIBE_BEGIN(Level1, "enc_test.Level1")
  BRISA_FIELD(L, R"(json:"l")")
BRISA_DESCRIBE_END()
struct Level0 {
  // A default Level0 holds 3 at l, l, l, z; List reaches the same Level1 type a second way,
  // through elements.
  Level1 L;
  std::vector<Level1> List;
};
BRISA_DESCRIBE_BEGIN(Level0, "enc_test.Level0")
  BRISA_FIELD(L, R"(json:"l")")
  BRISA_FIELD(List, R"(json:"list")")
BRISA_DESCRIBE_END()

}  // namespace enc_test

namespace enc_test {

// The encoding of v with options o, or "ERR:" and the error's message.
template <class T>
std::string Enc(const T& v, brisa::encoder::Options o = 0) {
  // With o = 0 no option bit is set; a test of the standard-compatible output has to pass
  // CompatOptions.
  auto r = brisa::encoder::Encode(brisa::rt::AnyValue::Of(v), o);
  return r ? *r : "ERR:" + r.error().Message();
}

}  // namespace enc_test
