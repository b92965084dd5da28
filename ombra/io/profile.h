// The rule profile: what counts as sensitive and how it is found.
//
// A profile is read from the detection rule-file format (JSON) by
// NewProfileFromJSON, which is also how the "deidentify" processor reads the
// rule file it carries. The field comments give each field's JSON key. Every
// other part of the library takes its rules from here: the detector compiles
// the enabled rules' anchors, extension chains and excluders, and copies the
// rule's identity into every match it reports.
//
// Rules are held by shared reference: the ordered list (RuleSlice) and the
// index by id (Rules) point at the same Rule objects, so a change made through
// one shows in the other. A profile is not safe for concurrent writes; once
// built it is only read, and concurrent reads are safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisa/value.h"
#include "kit/result.h"

namespace io {

// A test that drops a found value or anchor hit.
struct Excluder {
  std::string Mode;                 // "mode": "suffix_of", "contain", "equal" or "regexp"
  std::vector<std::string> Values;  // "values"
};

// Options of a finder or an extender: a key to any JSON value. A null map in
// the file reads as empty.
using Extra = std::map<std::string, brisa::Value>;

// One way of finding a rule's anchor hits.
struct AnchorFinder {
  std::string Mode;                 // "mode": "word" (keywords) or "scanner" (generator names)
  std::vector<std::string> Values;  // "values"
  bool InValue = false;             // "in_value": the hit is part of the sensitive value
  io::Extra Extra;                  // "extra": case_sensitive, step, left_byte_not
};

// How a rule's anchor points are found.
struct Anchor {
  std::vector<AnchorFinder> Finders;  // "finders"
  std::vector<Excluder> Excluders;    // "excluders", tested on each anchor hit
};

// One link of a forward or backward chain.
struct ExtensionExtender {
  std::string Mode;                 // "mode": "literal", "escaped_string", "boundary",
                                    // "character_set" or "regexp"
  std::vector<std::string> Values;  // "values"
  int64_t MinLength = 0;            // "min_length", bytes
  int64_t MaxLength = 0;            // "max_length", bytes
  bool InValue = false;             // "in_value"
  io::Extra Extra;                  // "extra": escape_character, wrapping_character,
                                    // use_fast_regexp_engine
};

// A chain that walks from an anchor hit, and the tests on what it covered.
struct Extension {
  std::vector<ExtensionExtender> Extenders;  // "extenders", in chain order
  std::vector<Excluder> Excluders;           // "excluders"
};

// One detection rule.
struct Rule {
  bool Enabled = false;                  // "enabled"; reading a profile enables every rule
  int64_t RuleID = 0;                    // "rule_id"
  int32_t RuleVersion = 0;               // "rule_version"
  std::string RuleNameEN;                // "rule_name_en"
  std::string RuleNameZH;                // "rule_name_zh"
  int64_t VantrDataTagID = 0;            // "vdt_id"
  std::string SensitiveType;             // "sensitive_type": selects the masking
  int64_t Priority = 0;                  // "priority": the higher wins where matches overlap
  std::string Owner;                     // "owner"
  std::vector<std::string> Editors;      // "editors"
  io::Anchor Anchor;                     // "anchor"
  Extension Forward;                     // "forward": walks on from the end of a hit
  Extension Backward;                    // "backward": walks back from the start of a hit
  std::vector<Excluder> ValueExcluders;  // "value_excluders"
};

using RulePtr = std::shared_ptr<Rule>;

// One rule profile.
struct Profile {
  int64_t BaseProfileID = 0;                   // "base_profile_id": larger is newer
  std::vector<RulePtr> RuleSlice;              // "rules", in file order
  std::unordered_map<int64_t, RulePtr> Rules;  // not in the file: the index by rule id

  // Sets the rule's id and enables it, appends it to the list and enters it
  // in the index (replacing a rule of the same id there). A null rule is
  // ignored.
  void AddRule(int64_t id, RulePtr rule);
  // Enables every indexed rule whose id is listed and disables the others.
  void OnlyEnableRules(const std::vector<int64_t>& ids);
  // Disables the indexed rule of that id; an unknown id changes nothing.
  void DisableRule(int64_t id);
  // One more than the largest rule id in the list, counting from 0: 1 for a
  // profile without rules or with only ids below 1. None when the largest id
  // is the largest 64-bit value, which has no successor.
  std::optional<int64_t> GetNextAvailableRuleID() const;
};

// Reads a profile from the rule-file format. Keys the records don't name are
// ignored, and a null where a list, map or record is expected reads as
// empty. Bad JSON, a value of the wrong JSON type, a number that doesn't fit
// its field or a null rule gives an error naming the place, and no profile.
// Every rule of the result is enabled, whatever the file says, and indexed by
// its id; of two rules with one id the later holds the index entry, and both
// stay in the list.
kit::Result<std::shared_ptr<Profile>> NewProfileFromJSON(std::string_view text);

}  // namespace io
