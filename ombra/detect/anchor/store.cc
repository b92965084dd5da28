// The finder store: registrations of every finder merged by word, and the
// machines that find them.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "ombra/detect/anchor/anchor.h"

namespace anchor {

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
  // Scanners' patterns are matched apart, but a store without any step-1
  // word still does not compile.
  bool scanned = false;
  for (const auto& [mode, finder] : finders_) {
    if (const auto* scanner = dynamic_cast<const FinderScanner*>(finder.get())) scanned = !scanner->uses().empty();
  }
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
      if (term != term_of.end()) spellings[term->second].push_back(Spelling{&*it, ShareOf(it->second)});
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
  scanner_ = nullptr;
  scanner_shared_.clear();
  for (const auto& [mode, finder] : finders_) {
    if (const auto* scanner = dynamic_cast<const FinderScanner*>(finder.get())) scanner_ = scanner;
  }
  if (scanner_ != nullptr) {
    for (const FinderScanner::Use& use : scanner_->uses()) {
      scanner_shared_.push_back({ShareOf(use.once), ShareOf(use.twice)});
    }
  }
  compiled_ = true;
  return {};
}

bool FinderStore::ValidateByExtra(std::string_view text, int64_t start, int64_t /*end*/, std::string_view key,
                                  const brisa::Value& value) {
  if (key != "left_byte_not") return true;
  const std::string* kind = value.if_string();
  if (kind == nullptr || start <= 0 || static_cast<size_t>(start) > text.size()) return true;
  const char c = text[static_cast<size_t>(start - 1)];
  const bool digit = c >= '0' && c <= '9';
  const bool small = c >= 'a' && c <= 'f';
  const bool capital = c >= 'A' && c <= 'F';
  if (*kind == "hex") return !(digit || small || capital);
  if (*kind == "hex_small") return !(digit || small);
  if (*kind == "hex_capital") return !(digit || capital);
  return true;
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

FinderStore::Shared FinderStore::ShareOf(std::span<const MatchRuleRef> rules) {
  Shared shared;
  for (const MatchRuleRef& r : rules) {
    shared.all.push_back(r.get());
    // The one condition that can fail (ValidateByExtra).
    shared.conditional = shared.conditional || (r->Extra && r->Extra->contains("left_byte_not"));
  }
  return shared;
}

void FinderStore::AddRulesHit(std::string_view text, int64_t start, int64_t end, std::string_view word,
                              std::span<const MatchRuleRef> rules, const Shared* shared, std::vector<Match>& hits) {
  if (shared != nullptr && !shared->conditional) {
    hits.push_back(Match{start, end, word, RuleRefs(shared->all)});
    return;
  }
  size_t holding = 0;
  for (const MatchRuleRef& r : rules) holding += HoldsAt(text, start, end, *r) ? 1 : 0;
  if (holding == 0) return;
  if (shared != nullptr && holding == rules.size()) {
    hits.push_back(Match{start, end, word, RuleRefs(shared->all)});
    return;
  }
  RuleRefs kept;
  for (const MatchRuleRef& r : rules) {
    if (HoldsAt(text, start, end, *r)) kept.push_back(r.get());
  }
  hits.push_back(Match{start, end, word, std::move(kept)});
}

void FinderStore::AddHit(std::string_view text, int64_t start, int64_t end, std::string_view word,
                         std::vector<Match>& hits) const {
  auto it = word2rules_.find(word);
  if (it == word2rules_.end()) return;
  AddRulesHit(text, start, end, it->first, it->second, nullptr, hits);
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
  const ahocorasick::Term* const terms = acm_->terms().data();
  acm_->Scan(text, [&](int64_t end, const ahocorasick::Term* t) {
    const int64_t start = end - t->Len;
    const std::string_view spelt = text.substr(static_cast<size_t>(start), static_cast<size_t>(t->Len));
    for (const Spelling& s : spellings_[static_cast<size_t>(t - terms)]) {
      if (s.word->first != spelt) continue;
      AddRulesHit(text, start, end, s.word->first, s.word->second, &s.shared, hits);
      break;
    }
  });
  if (scanner_ != nullptr && !scanner_->uses().empty()) {
    // Each source's hits come by end, then by length: the words', then
    // each scanner's.
    const size_t sources = scanner_->uses().size() + 1;
    std::array<size_t, 17> bounds;
    std::vector<size_t> more_bounds;
    size_t* const bound =
        sources < bounds.size() ? bounds.data() : (more_bounds.resize(sources + 1), more_bounds.data());
    bound[0] = 0;
    bound[1] = hits.size();
    size_t filled = hits.empty() ? 0 : 1;  // sources with hits
    for (size_t u = 0; u < scanner_->uses().size(); ++u) {
      const FinderScanner::Use& use = scanner_->uses()[u];
      const std::array<Shared, 2>& shared = scanner_shared_[u];
      auto on_hit = [&](size_t start, size_t end, int times) {
        const auto& rules = times == 2 ? use.twice : use.once;
        AddRulesHit(text, static_cast<int64_t>(start), static_cast<int64_t>(end), text.substr(start, end - start),
                    rules, &shared[times == 2 ? 1 : 0], hits);
      };
      use.matcher->Scan(text, on_hit);
      bound[u + 2] = hits.size();
      filled += bound[u + 2] > bound[u + 1] ? 1 : 0;
    }
    // One order for all step-1 hits, as one machine over words and patterns
    // would give it: by end, then by length, merged from the sources (at
    // one span the earlier source first); hits of one span from several
    // sources are one hit with the registrations of each. No source holds
    // one span twice, so the hits of a single source are in order already.
    if (filled > 1) {
      // The thread's merge vector, swapped with the hits: both keep their
      // room for the thread's next search.
      thread_local std::vector<Match> merged;
      merged.clear();
      merged.reserve(hits.size());
      std::array<size_t, 16> heads;
      std::vector<size_t> more_heads;
      size_t* const head = sources < heads.size() ? heads.data() : (more_heads.resize(sources), more_heads.data());
      for (size_t r = 0; r < sources; ++r) head[r] = bound[r];
      const auto before = [](const Match& a, const Match& b) {
        return a.ByteEnd != b.ByteEnd ? a.ByteEnd < b.ByteEnd : a.ByteEnd - a.ByteStart < b.ByteEnd - b.ByteStart;
      };
      for (;;) {
        size_t best = sources;
        for (size_t r = 0; r < sources; ++r) {
          if (head[r] == bound[r + 1]) continue;
          if (best == sources || before(hits[head[r]], hits[head[best]])) best = r;
        }
        if (best == sources) break;
        Match& next = hits[head[best]++];
        if (!merged.empty() && merged.back().ByteStart == next.ByteStart && merged.back().ByteEnd == next.ByteEnd) {
          merged.back().Rules.append(next.Rules);
          continue;
        }
        merged.push_back(std::move(next));
      }
      hits.swap(merged);
      merged.clear();
    }
  }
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
