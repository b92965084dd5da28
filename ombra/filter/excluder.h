// Excluders: tests on a span of the examined text that reject a candidate
// (an anchor hit, the stretch an extension chain covered, or a found value).
//
// A rule's excluder record names a mode and a list of values; NewExcluder
// picks the kind by mode from a registry filled once at start:
//   "contain"   some reference occurs anywhere inside text[start, end)
//   "equal"     some reference equals text[start, end) byte for byte
//   "regexp"    the pattern matches inside the span, the span being matched
//               as a text of its own (^, $ and \b see only the span)
//   "suffix_of" text ends at `end` with some reference; the start is ignored,
//               so the reference may reach back before the span (an anchor
//               hit "token" inside "csrf_token" is rejected by "csrf_token")
// The references of "contain", "equal" and "suffix_of" are every case and
// style variant of each value (ombrautil::ExpandWord). The values of
// "regexp" are joined with "|" into one group and compiled as they are.
//
// Patterns run on RE2, as the extenders' do, so that one rule file means the
// same in both (ombrautil::CompileRE2: UTF-8, leftmost-first, `.` not
// matching a line feed). `$` holds only at the span's end, not before a
// final line feed; back-references and look-around are refused when the
// excluder is built. A span that is not valid UTF-8 is still searched: a
// byte that starts no valid sequence matches no literal character or class
// of the pattern but does not stop the search, so a pattern can match in
// the valid part of such a span.
//
// A span outside the text (start below 0, end beyond the text, end below
// start) is never rejected; Exclude never fails. Excluders never change once
// built: Exclude may run from any number of threads at once.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "ombra/internal/ahocorasick/ahocorasick.h"
#include "ombra/internal/darts/darts.h"
#include "ombra/internal/util/re2.h"

namespace filter {

class Excluder;
using ExcluderPtr = std::shared_ptr<const Excluder>;

class Excluder {
 public:
  virtual ~Excluder() = default;
  // Whether the span [start, end) of `text` rejects the candidate.
  virtual bool Exclude(std::string_view text, int64_t start, int64_t end) const = 0;
  // The kind's name: "suffix_of", "contain", "equal" or "regexp".
  virtual std::string Mode() const = 0;
  // A new excluder of the same kind built from `values`.
  virtual kit::Result<ExcluderPtr> New(const std::vector<std::string>& values) const = 0;
};

// The excluder of kind `mode` built from `values`. An unknown mode gives
// "excluder (mode=<mode>) does not exist".
kit::Result<ExcluderPtr> NewExcluder(std::string_view mode, const std::vector<std::string>& values);

// "suffix_of": the text ends at the span's end with some reference.
class ExcluderSuffixOf final : public Excluder {
 public:
  ExcluderSuffixOf() = default;
  explicit ExcluderSuffixOf(std::vector<std::string> references);
  bool Exclude(std::string_view text, int64_t start, int64_t end) const override;
  std::string Mode() const override { return "suffix_of"; }
  kit::Result<ExcluderPtr> New(const std::vector<std::string>& values) const override;

 private:
  std::vector<std::string> references_;
  // The references spelt backwards in a trie, which a test walks from the
  // span's end towards the text's start; those holding the byte 0xFF (which
  // the trie has no code for) apart. Whether an empty one (which always
  // fits) is among them.
  darts::DoubleArrayTrie reversed_;
  std::vector<std::string> with_ff_;
  bool has_empty_ = false;
};

// "contain": some reference occurs inside the span; an empty reference
// always does. The references are the words of one Aho-Corasick machine,
// walked over the span up to the first word it finds; those holding the
// byte 0xFF (which the machine cannot hold) are searched one by one, and so
// is a lone reference, which a byte search finds at less cost than the
// machine's walk. A span shorter than every reference is passed without a
// search, and so is one that lacks a byte every word of the machine holds
// (the hyphen of hyphenated domain names in all their spellings).
class ExcluderContain final : public Excluder {
 public:
  ExcluderContain() = default;
  explicit ExcluderContain(std::vector<std::string> references);
  bool Exclude(std::string_view text, int64_t start, int64_t end) const override;
  std::string Mode() const override { return "contain"; }
  kit::Result<ExcluderPtr> New(const std::vector<std::string>& values) const override;

 private:
  ahocorasick::Machine machine_;
  bool machine_built_ = false;
  std::vector<std::string> one_by_one_;
  bool has_empty_ = false;
  // The bytes of the shortest reference that is not empty.
  size_t shortest_ = 0;
  // Up to kMostCommon bytes that every word of the machine holds.
  static constexpr size_t kMostCommon = 3;
  std::array<char, kMostCommon> common_{};
  size_t common_count_ = 0;
};

// "equal": the whole span is one of the references.
class ExcluderEqual final : public Excluder {
 public:
  ExcluderEqual() = default;
  explicit ExcluderEqual(std::vector<std::string> references) : references_(std::move(references)) {}
  bool Exclude(std::string_view text, int64_t start, int64_t end) const override;
  std::string Mode() const override { return "equal"; }
  kit::Result<ExcluderPtr> New(const std::vector<std::string>& values) const override;

 private:
  std::vector<std::string> references_;
};

// "regexp": the pattern "(" + values joined by "|" + ")" matches inside the
// span. A pattern that does not compile gives "regexp.Compile(): <message>".
// A span that holds none of the bytes a match can begin with is passed
// without asking RE2.
class ExcluderRegexp final : public Excluder {
 public:
  ExcluderRegexp() = default;
  ExcluderRegexp(std::vector<std::string> references, ombrautil::RE2Ptr re);
  bool Exclude(std::string_view text, int64_t start, int64_t end) const override;
  std::string Mode() const override { return "regexp"; }
  kit::Result<ExcluderPtr> New(const std::vector<std::string>& values) const override;

 private:
  std::vector<std::string> references_;
  ombrautil::RE2Ptr re_;
  // Whether first_ holds: no match is empty, so every match begins with a
  // byte of first_ (ASCII bytes), or, when first_beyond_ascii_, perhaps
  // with a byte above 0x7F.
  bool first_known_ = false;
  std::array<bool, 128> first_{};
  bool first_beyond_ascii_ = false;
};

}  // namespace filter
