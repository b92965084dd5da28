// Test-only: holds the JSON codec's two decoding back ends to the same
// results on the agent's records. The test computes its outcomes (one text
// per decode: the error's text, which carries the position, and the record
// encoded again, also after a failure other than a syntax error) in its own
// process, where the
// machine-code decoder, the default, decodes; then it runs itself once more
// in a child process with BRISA_USE_OPTDEC=1, where the document-tree
// decoder does, and expects the same outcome for every decode. Only brisa's
// public API is used: the back end is the process's choice.
//
//   decoders_agree::ExpectBothDecodersAgree([] {
//     decoders_agree::Outcomes out;
//     for (const std::string& in : inputs) out.Add<Record>("record", in);
//     return out;
//   });
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/api.h"

namespace decoders_agree {

class Outcomes {
 public:
  // Decodes in into a fresh T with the agent's configuration.
  template <class T>
  void Add(std::string_view what, const std::string& in) {
    T v;
    kit::Error err = brisa::CompatConfig.Unmarshal(in, &v);
    labels_.push_back(std::string(what) + ": " + in);
    const std::string text = err ? err.Message() : "ok";
    // After a syntax error the record holds what was decoded before it,
    // which differs by design: the document-tree decoder parses the whole
    // text before it writes anything.
    if (text.find("Syntax error at index") != std::string::npos) {
      texts_.push_back(text);
      return;
    }
    auto out = brisa::CompatConfig.Marshal(v);
    texts_.push_back(text + "\n" + (out.ok() ? *out : "encode: " + out.error().Message()));
  }

  const std::vector<std::string>& Labels() const { return labels_; }
  const std::vector<std::string>& Texts() const { return texts_; }

 private:
  std::vector<std::string> labels_, texts_;
};

// Runs compute here and in the child (see above) and compares. In the
// child (TESSERA_DECODERS_AGREE_OUT set) it only writes its outcomes.
void ExpectBothDecodersAgree(const std::function<Outcomes()>& compute);

}  // namespace decoders_agree
