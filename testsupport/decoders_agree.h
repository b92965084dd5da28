// Test-only: decodes one text into a record with both decoding back ends of
// the JSON codec (the machine-code decoder and the document-tree decoder)
// under CompatConfig's option bits, the agent's configuration, and expects
// the same outcome: the error's text, where decoding ended, and what the
// record holds afterwards (encoded again, also after a failure).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/api.h"
#include "brisa/internal/decoder/api/decoder.h"

namespace decoders_agree {

struct Outcome {
  std::string err;
  int64_t pos = 0;
  std::string value;
};

template <class T>
Outcome DecodeWith(const brisa::api::BackEnd& back_end, const std::string& in) {
  T v;
  std::string_view text = in;
  std::string owner;
  Outcome o;
  kit::Error err =
      back_end.decode(&text, &owner, &o.pos, brisa::CompatConfig.DecoderOptions(), brisa::api::Target::Of(&v));
  o.err = err ? err.Message() : "";
  auto out = brisa::CompatConfig.Marshal(v);
  o.value = out.ok() ? *out : "encode: " + out.error().Message();
  return o;
}

// what names the record in failure messages.
template <class T>
void ExpectSameOutcome(const std::string& in, const char* what) {
  const brisa::api::BackEnd& machine = brisa::api::ChooseBackEnd(false);
  ASSERT_STREQ(machine.name, "jit");
  const Outcome a = DecodeWith<T>(machine, in);
  const Outcome b = DecodeWith<T>(brisa::api::ChooseBackEnd(true), in);
  EXPECT_EQ(a.err, b.err) << what << ": " << in;
  EXPECT_EQ(a.pos, b.pos) << what << ": " << in;
  // After a syntax error the record holds what was decoded before it, which
  // differs by design: the document-tree decoder parses the whole text
  // before it writes anything.
  if (a.err.find("Syntax error") == std::string::npos) {
    EXPECT_EQ(a.value, b.value) << what << ": " << in;
  }
}

}  // namespace decoders_agree
