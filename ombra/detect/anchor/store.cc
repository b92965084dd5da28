// The finder store: registrations of every finder merged by word, and the
// machines that find them.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <unordered_map>

#include "ombra/detect/anchor/anchor.h"

namespace anchor {
namespace {

// The classes of hexadecimal digit a byte is of: bit 0 decimal, bit 1
// a-f, bit 2 A-F.
uint8_t HexClassOf(char c) {
  if (c >= '0' && c <= '9') return 1;
  if (c >= 'a' && c <= 'f') return 2;
  if (c >= 'A' && c <= 'F') return 4;
  return 0;
}

// The classes a "left_byte_not" value names; 0 for a value that names none.
uint8_t LeftNotOf(const brisa::Value& value) {
  const std::string* kind = value.if_string();
  if (kind == nullptr) return 0;
  if (*kind == "hex") return 1 | 2 | 4;
  if (*kind == "hex_small") return 1 | 2;
  if (*kind == "hex_capital") return 1 | 4;
  return 0;
}

// Those of a registration's extra map.
uint8_t LeftNotOf(const MatchRule& r) {
  if (!r.Extra) return 0;
  auto it = r.Extra->find("left_byte_not");
  return it == r.Extra->end() ? 0 : LeftNotOf(it->second);
}

// Whether the byte before a hit at `start` is of none of the classes
// `left_not`; a hit at the text's start always passes.
bool LeftHolds(std::string_view text, int64_t start, uint8_t left_not) {
  if (left_not == 0 || start <= 0 || static_cast<size_t>(start) > text.size()) return true;
  return (HexClassOf(text[static_cast<size_t>(start - 1)]) & left_not) == 0;
}

}  // namespace

Following::Following(const std::vector<std::array<bool, 256>>& bytes, const std::vector<size_t>& edges)
    : len_(std::min(bytes.size(), kMaxBytes)) {
  for (size_t k = 0; k < len_; ++k) {
    for (size_t b = 0; b < 256; ++b) {
      if (bytes[k][b]) at_[b] = static_cast<uint16_t>(at_[b] | 1u << k);
    }
  }
  for (const size_t k : edges) {
    if (k < len_) edges_ |= 1u << k;
  }
}

const std::map<std::string, std::unique_ptr<Finder>, std::less<>>& FinderKinds() {
  static const auto* const kKinds = [] {
    auto* kinds = new std::map<std::string, std::unique_ptr<Finder>, std::less<>>();
    std::unique_ptr<Finder> word = std::make_unique<FinderWord>();
    std::unique_ptr<Finder> scanner = std::make_unique<FinderScanner>();
    kinds->emplace(std::string(word->Mode()), std::move(word));
    kinds->emplace(std::string(scanner->Mode()), std::move(scanner));
    return kinds;
  }();
  return *kKinds;
}

FinderStore::FinderStore() {
  for (const auto& [mode, prototype] : FinderKinds()) finders_.emplace(mode, prototype->New());
}

kit::Result<std::unique_ptr<FinderStore>> NewFinderStore() { return std::make_unique<FinderStore>(); }

kit::Result<Finder*> FinderStore::GetFinder(std::string_view mode) {
  auto it = finders_.find(mode);
  if (it == finders_.end()) return kit::Errorf("anchor mode does not exist: {}", mode);
  return it->second.get();
}

kit::Error FinderStore::Compile() {
  compiled_ = false;
  word2rules_.clear();
  std::map<int, std::vector<std::string>> step_words;
  for (const auto& [mode, finder] : finders_) {
    auto rules = finder->Compile();
    if (!rules) return kit::Errorf("Anchor.Compile() mode={}: {}", mode, rules.error());
    for (const auto& [word, registrations] : **rules) {
      auto& merged = word2rules_[word];
      merged.insert(merged.end(), registrations.begin(), registrations.end());
      for (const MatchRuleRef& r : registrations) step_words[r->Step].push_back(r->Word);
    }
  }
  scanner_ = nullptr;
  for (const auto& [mode, finder] : finders_) {
    if (const auto* scanner = dynamic_cast<const FinderScanner*>(finder.get())) scanner_ = scanner;
  }
  // The rules, by which the entries name them, and every word's entries.
  rule_ids_.clear();
  for (const auto& [word, registrations] : word2rules_) {
    for (const MatchRuleRef& r : registrations) rule_ids_.push_back(r->RuleID);
  }
  if (scanner_ != nullptr) {
    for (const FinderScanner::Use& use : scanner_->uses()) {
      for (const MatchRuleRef& r : use.once) rule_ids_.push_back(r->RuleID);
    }
  }
  std::sort(rule_ids_.begin(), rule_ids_.end());
  rule_ids_.erase(std::unique(rule_ids_.begin(), rule_ids_.end()), rule_ids_.end());
  word_shared_.clear();
  for (const auto& [word, registrations] : word2rules_) word_shared_.emplace(word, ShareOf(registrations));
  // Scanners' patterns are matched apart, but a store without any step-1
  // word still does not compile.
  const bool scanned = scanner_ != nullptr && !scanner_->uses().empty();
  auto acm = std::make_unique<ahocorasick::Machine>();
  if (scanned && step_words[1].empty()) {
    // The machine has nothing to find; it is built over a word no text
    // holds, so that every pass runs alike.
    step_words[1].push_back(std::string(1, '\xFE'));
  }
  if (auto err = acm->Build(step_words[1], true)) return kit::Errorf("init FinderStore aho-corasick acm: {}", err);
  std::vector<std::vector<Spelling>> spellings(acm->terms().size());
  {
    std::unordered_map<std::string_view, size_t> term_of;
    for (size_t k = 0; k < acm->terms().size(); ++k) term_of.emplace(acm->terms()[k].WordStr, k);
    std::sort(step_words[1].begin(), step_words[1].end());
    step_words[1].erase(std::unique(step_words[1].begin(), step_words[1].end()), step_words[1].end());
    std::string folded;
    for (const std::string& w : step_words[1]) {
      auto it = word2rules_.find(w);
      if (it == word2rules_.end()) continue;  // the stand-in word
      folded = w;
      for (char& c : folded) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      auto term = term_of.find(folded);
      if (term != term_of.end()) spellings[term->second].push_back(Spelling{it->first, &word_shared_.at(it->first)});
    }
  }
  std::map<int, ahocorasick::Machine> steps;
  for (const auto& [step, words] : step_words) {
    if (step == 1 || words.empty()) continue;
    ahocorasick::Machine m;
    if (auto err = m.Build(words)) return kit::Errorf("init FinderStore aho-corasick as.acmsteps[{}]: {}", step, err);
    steps.emplace(step, std::move(m));
  }
  acm_ = std::move(acm);
  spellings_ = std::move(spellings);
  acmsteps_ = std::move(steps);
  scanner_shared_.clear();
  scanner_needs_.clear();
  if (scanner_ != nullptr) {
    for (const FinderScanner::Use& use : scanner_->uses()) {
      scanner_shared_.push_back({ShareOf(use.once), ShareOf(use.twice)});
      // A hit needs, on both sides, what one of the use's rules needs
      // there, if each says.
      std::vector<Beside> any;
      for (const MatchRuleRef& r : use.once) {
        const auto after = followings_.find(r->RuleID);
        const auto before = precedings_.find(r->RuleID);
        Beside need{after != followings_.end() ? after->second : Following(),
                    before != precedings_.end() ? before->second : Following()};
        need.before_first = need.before.size() < need.after.size();
        if (need.after.size() == 0 && need.before.size() == 0) {
          any.clear();
          break;
        }
        if (std::find(any.begin(), any.end(), need) == any.end()) any.push_back(std::move(need));
      }
      scanner_needs_.push_back(std::move(any));
    }
  }
  compiled_ = true;
  return {};
}

bool FinderStore::ValidateByExtra(std::string_view text, int64_t start, int64_t /*end*/, std::string_view key,
                                  const brisa::Value& value) {
  return key != "left_byte_not" || LeftHolds(text, start, LeftNotOf(value));
}

bool FinderStore::HoldsAt(std::string_view text, int64_t start, int64_t end, const MatchRule& rule) {
  if (!rule.Extra) return true;
  for (const auto& [key, value] : *rule.Extra) {
    if (!ValidateByExtra(text, start, end, key, value)) return false;
  }
  return true;
}

std::vector<const MatchRule*> FinderStore::FilterByExtra(std::string_view text, int64_t start, int64_t end,
                                                         std::span<const MatchRuleRef> rules) {
  std::vector<const MatchRule*> kept;
  kept.reserve(rules.size());
  for (const MatchRuleRef& r : rules) {
    if (HoldsAt(text, start, end, *r)) kept.push_back(r.get());
  }
  return kept;
}

FinderStore::Shared FinderStore::ShareOf(std::span<const MatchRuleRef> rules) const {
  Shared shared;
  for (const MatchRuleRef& r : rules) {
    const auto rule = std::lower_bound(rule_ids_.begin(), rule_ids_.end(), r->RuleID);
    // The one condition that can fail (ValidateByExtra).
    const uint8_t left_not = LeftNotOf(*r);
    shared.all.push_back(HitRule{r.get(), static_cast<uint32_t>(rule - rule_ids_.begin()), r->InValue, left_not});
    shared.conditional = shared.conditional || left_not != 0;
  }
  return shared;
}

RuleRefs FinderStore::Keep(std::string_view text, int64_t start, const Shared& shared) {
  if (!shared.conditional) return RuleRefs(shared.all);
  size_t holding = 0;
  for (const HitRule& r : shared.all) holding += LeftHolds(text, start, r.left_not) ? 1 : 0;
  if (holding == shared.all.size()) return RuleRefs(shared.all);
  RuleRefs kept;
  if (holding == 0) return kept;
  for (const HitRule& r : shared.all) {
    if (LeftHolds(text, start, r.left_not)) kept.push_back(r);
  }
  return kept;
}

void FinderStore::AddHit(std::string_view text, int64_t start, int64_t end, std::string_view word,
                         std::vector<Match>& hits) const {
  auto it = word_shared_.find(word);
  if (it == word_shared_.end()) return;
  RuleRefs kept = Keep(text, start, it->second);
  if (!kept.empty()) hits.push_back(Match{start, end, it->first, std::move(kept)});
}

void FinderStore::MergeFound(std::string_view text, const std::vector<Found>& words, std::vector<Found>& scanned,
                             std::vector<Match>& hits) const {
  // One order for all step-1 hits, as one machine over words and patterns
  // would give it: by end, then by length, merged from the sources (at one
  // span the earlier source first); hits of one span from several sources
  // are one hit with the registrations of each. The words' hits come in
  // order; the scanners' nearly so (ScanStep1): an insertion sort moves
  // each a few places at most.
  for (size_t i = 1; i < scanned.size(); ++i) {
    if (scanned[i - 1].key <= scanned[i].key) continue;
    const Found moving = scanned[i];
    size_t j = i;
    for (; j > 0 && scanned[j - 1].key > moving.key; --j) scanned[j] = scanned[j - 1];
    scanned[j] = moving;
  }
  // The room for every hit made at once and each hit written in its
  // place; the room left over is given back at the end.
  const size_t first = hits.size();
  hits.resize(first + words.size() + scanned.size());
  Match* const from = hits.data() + first;
  Match* next = from;
  // The key of the last hit made, without its source: a hit of the same
  // span joins it.
  uint64_t last = 0;
  const auto add = [&](const Found& f) __attribute__((always_inline)) {
    const auto start = static_cast<int64_t>(f.start);
    const std::string_view spelt =
        f.word != nullptr ? *f.word : std::string_view(text.data() + f.start, f.End() - f.start);
    const bool joins = f.key >> 3 == last && next != from && next[-1].ByteStart == start;
    if (!f.shared->conditional && !joins) {
      next->ByteStart = start;
      next->ByteEnd = static_cast<int64_t>(f.End());
      next->Word = spelt;
      next->Rules.Share(f.shared->all);
      ++next;
      last = f.key >> 3;
      return;
    }
    RuleRefs kept = Keep(text, start, *f.shared);
    if (kept.empty()) return;
    if (joins) {
      next[-1].Rules.append(kept);
      return;
    }
    next->ByteStart = start;
    next->ByteEnd = static_cast<int64_t>(f.End());
    next->Word = spelt;
    next->Rules = std::move(kept);
    ++next;
    last = f.key >> 3;
  };
  size_t word = 0;
  for (const Found& s : scanned) {
    for (; word < words.size() && words[word].key <= s.key; ++word) add(words[word]);
    add(s);
  }
  for (; word < words.size(); ++word) add(words[word]);
  hits.resize(static_cast<size_t>(next - hits.data()));
}

kit::Result<std::vector<Match>> FinderStore::SearchBytes(std::string_view text) const {
  std::vector<Match> hits;
  hits.reserve(16);
  if (kit::Error err = SearchInto(text, &hits)) return err;
  return hits;
}

kit::Error FinderStore::SearchInto(std::string_view text, std::vector<Match>* into) const {
  into->clear();
  if (!compiled_) return kit::Error::New("this FinderStore has not been compiled");
  std::vector<Match>& hits = *into;
  // The pass's hits of the thread's last search, kept with their room.
  thread_local std::vector<Found> words;
  thread_local std::vector<Found> scanned;
  ScanStep1(text, words, scanned);
  MergeFound(text, words, scanned, hits);
  std::vector<ahocorasick::State> lanes;
  for (const auto& [step, machine] : acmsteps_) {
    lanes.assign(static_cast<size_t>(step), ahocorasick::kRootState);
    for (size_t j = 0; j < text.size(); ++j) {
      ahocorasick::State& lane = lanes[j % static_cast<size_t>(step)];
      lane = machine.Transition(lane, static_cast<uint8_t>(text[j]));
      for (const ahocorasick::Term* t : machine.Outputs(lane)) {
        const int64_t start = static_cast<int64_t>(j) - int64_t{step} * (t->Len - 1);
        AddHit(text, start, static_cast<int64_t>(j) + 1, t->WordStr, hits);
      }
    }
  }
  return {};
}

}  // namespace anchor
