// The detector: a rule profile compiled into anchor finders, extender
// chains and excluders, and the search that lists a text's sensitive
// values.
//
// Finding runs in three stages: the finder store finds every anchor hit of
// every rule in one pass (a scanner's hit only where the bytes beside it
// can be what the links of one of its rules read there, link after link
// while each covers a fixed number of bytes); each hit is tried, rule by
// rule, through the rule's excluders and its forward and backward chains,
// which walk from the hit to the value's ends; the values found are put in
// report order (priority descending, then start ascending) and a value
// that overlaps one kept before it is dropped. Spans that only touch both stay. A link that
// is not part of the value and has to start at the text's end (forward)
// or start (backward) succeeds there with 0 bytes: the text may be a field
// that holds only the value.
//
// A Detector never changes once built; Detect may run from any number of
// threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/result.h"
#include "ombra/detect/anchor/anchor.h"
#include "ombra/detect/extension/extension.h"
#include "ombra/filter/excluder.h"
#include "ombra/io/call.h"
#include "ombra/io/match.h"
#include "ombra/io/profile.h"

namespace detect {

// Excluders asked in order; the first that rejects decides.
struct CExcluderList {
  std::vector<filter::ExcluderPtr> Items;
  // Whether some member rejects the span; false for an empty list.
  bool Exclude(std::string_view text, int64_t start, int64_t end) const;
};

struct CAnchor {
  CExcluderList CExcluders;  // tested on each anchor hit
};

// A link as Find runs it: its kind, read once when the chain is built, so
// that a step calls the kind's Extend directly rather than through the
// extender's table of virtual functions.
struct CStep {
  enum class Kind : uint8_t { kBoundaryByte, kBoundary, kCharacterSet, kRegexp, kOther };
  Kind kind = Kind::kOther;
  bool in_value = false;
  const extension::Extender* link = nullptr;  // one of the chain's CExtenders
  // For a boundary of one byte, the link's answer beside each byte value,
  // asked once: the bytes it covers (0 or 1), or -1 where it fails. It
  // reads no other byte, and holds at the text's edge.
  const int8_t* one_byte = nullptr;
};

// A forward or backward chain: links in order, and the tests on the
// stretch it covered.
struct CChain {
  std::vector<extension::ExtenderPtr> CExtenders;
  CExcluderList CExcluders;
};

// One compiled rule.
struct CRule {
  int64_t RuleID = 0;
  int32_t RuleVersion = 0;
  std::string RuleNameEN;
  std::string RuleNameZH;
  int64_t VantrDataTagID = 0;
  std::string SensitiveType;
  int64_t Priority = 0;
  std::string Owner;
  std::vector<std::string> Editors;
  detect::CAnchor CAnchor;
  CChain CForward;
  CChain CBackward;
  CExcluderList CValueExcluders;
};

// For each rule left out of a build: "RuleID:<id>|RuleNameEN:<name>|
// RuleVersion:<version>" to the failure text.
using FailedRules = std::map<std::string, std::string>;

// One value found in a text, by the rule that found it.
struct Found {
  int64_t ByteStart = 0;
  int64_t ByteEnd = 0;
  const CRule* Rule = nullptr;  // one of the detector's compiled rules
};

class Detector {
 public:
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Every value found in `text`, in report order without overlaps. Never
  // fails: trouble inside gives an empty list.
  io::MatchList Detect(std::string_view text, const std::vector<io::CallOption>& options) const;
  io::MatchList DetectBytes(std::string_view text, const std::vector<io::CallOption>& options) const {
    return Detect(text, options);
  }
  // The values Detect reports, in its order, as spans and rules: what a
  // caller that only masks them needs. `found` is cleared first.
  void Find(std::string_view text, const std::vector<io::CallOption>& options, std::vector<Found>* found) const {
    Find(text, io::NewCallCtx(options), found);
  }
  // The same, `ctx` being a call's options applied (io::NewCallCtx).
  void Find(std::string_view text, const io::CallCtx& ctx, std::vector<Found>* found) const;
  // The match Detect reports for a value found in `text`.
  static io::MatchPtr ToMatch(std::string_view text, const Found& f);

  // The compiled rule of `rule`, its anchors added to the store (they stay
  // there when a later step fails); its pattern links share those of
  // `patterns` (may be null).
  kit::Result<std::shared_ptr<const CRule>> CompileRule(const io::Rule& rule, extension::PatternStore* patterns);

  // Whether `word` is, in the form given, an anchor word that some compiled
  // rule expects a value behind (a key word, not itself part of a value).
  bool IsKeyWord(std::string_view word) const;

  const std::shared_ptr<const io::Profile>& profile() const { return profile_; }
  bool skip_failure_compilation() const { return skip_failure_; }
  const std::unordered_map<int64_t, std::shared_ptr<const CRule>>& compiled_rules() const { return compiled_rules_; }
  // Shared with the update log entries that record this detector.
  const std::shared_ptr<const FailedRules>& compiled_failed_rules() const { return compiled_failed_rules_; }
  const anchor::FinderStore& anchor_finder_store() const { return *store_; }

 private:
  friend kit::Result<std::shared_ptr<const Detector>> NewDetector(std::shared_ptr<const io::Profile> profile,
                                                                  bool skip_failure);
  Detector(std::shared_ptr<const io::Profile> profile, bool skip_failure)
      : profile_(std::move(profile)), skip_failure_(skip_failure) {}
  kit::Error CompileRules();

  std::shared_ptr<const io::Profile> profile_;
  bool skip_failure_ = false;
  // What Find reads of a compiled rule for every hit, kept in one small
  // record (two to a cache line) so that a hit touches one line of it, not
  // the parts of the rule spread over its strings and lists; its links lie
  // in steps_, every rule's one after the other.
  struct alignas(32) HotRule {
    const CRule* rule = nullptr;   // null: the store's rule was not compiled
    const CStep* steps = nullptr;  // in steps_: the forward links, then the backward ones
    uint16_t forward_steps = 0;
    uint16_t backward_steps = 0;
    bool anchor_excluders = false;  // whether each list has members
    bool forward_excluders = false;
    bool backward_excluders = false;
    bool value_excluders = false;
    // The first backward link reads one byte (a test made first).
    bool backward_edge_byte = false;
  };
  static_assert(sizeof(HotRule) == 32, "two rule records to a cache line");
  // Whether a view is a value of the rule of `hot`: not for an empty or
  // out-of-text view, or one that the rule's value excluders reject.
  static bool IsValue(std::string_view text, const HotRule& hot, int64_t start, int64_t end);

  std::unordered_map<int64_t, std::shared_ptr<const CRule>> compiled_rules_;
  // The hot records in the order of the store's rules (rule_ids()), so that
  // a hit's entry names its rule's record by index.
  std::vector<HotRule> hot_rules_;
  std::vector<CStep> steps_;  // the links of every chain, as Find runs them
  // The answers of the one-byte boundaries among them (CStep::one_byte).
  std::vector<std::array<int8_t, 256>> one_byte_answers_;
  std::shared_ptr<const FailedRules> compiled_failed_rules_;
  std::unique_ptr<anchor::FinderStore> store_;
};

// Compiles every enabled rule of `profile`. A rule that fails stops the
// build with "Rule compile error: <cause>" (also written to the standard
// log), or with `skip_failure` is left out and listed in
// compiled_failed_rules(). A null profile gives
// "DetectorConfig.Profile should not nil".
kit::Result<std::shared_ptr<const Detector>> NewDetector(std::shared_ptr<const io::Profile> profile, bool skip_failure);

}  // namespace detect
