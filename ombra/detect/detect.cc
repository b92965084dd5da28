#include "ombra/detect/detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kit/stdlog.h"

namespace detect {

namespace {

// A span of the text that belongs to the value being built; (-1, -1) is
// the empty view.
struct ValueView {
  int64_t start = -1;
  int64_t end = -1;
  bool empty() const { return start == -1 && end == -1; }
};

kit::Result<CExcluderList> NewExcluders(const std::vector<io::Excluder>& records) {
  CExcluderList out;
  for (const auto& r : records) {
    auto ex = filter::NewExcluder(r.Mode, r.Values);
    if (!ex) return kit::Errorf("filter.NewExcluder(): {}", ex.error());
    out.Items.push_back(std::move(*ex));
  }
  return out;
}

// What every value found through `chain` needs beside its anchor hit,
// read away from it (after its end forward, before its start backward):
// the bytes its links read there, link after link while each covers a
// fixed number of bytes, so that the next one starts at a known offset.
// A link outside the value that would start at the text's edge succeeds
// there without reading (RunStep), and so does a boundary: the text may
// end at that offset. None when the first link tells nothing.
std::optional<anchor::Following> NeedOf(const CChain& chain) {
  std::vector<std::array<bool, 256>> bytes;
  std::vector<size_t> edges;
  for (const auto& link : chain.CExtenders) {
    if (!link->InValue() || dynamic_cast<const extension::ExtenderBoundary*>(link.get()) != nullptr) {
      edges.push_back(bytes.size());
    }
    for (const extension::ByteSet& set : link->Leading()) {
      if (bytes.size() == anchor::Following::kMaxBytes) break;
      std::array<bool, 256>& at = bytes.emplace_back();
      for (size_t b = 0; b < 256; ++b) at[b] = set.Has(static_cast<uint8_t>(b));
    }
    if (!link->LeadingExact() || bytes.size() == anchor::Following::kMaxBytes) break;
  }
  if (bytes.empty()) return std::nullopt;
  return anchor::Following(bytes, edges);
}

CStep StepOf(const extension::Extender& link) {
  CStep step;
  step.in_value = link.InValue();
  step.link = &link;
  if (const auto* b = dynamic_cast<const extension::ExtenderBoundary*>(&link)) {
    step.kind = b->OneByte() ? CStep::Kind::kBoundaryByte : CStep::Kind::kBoundary;
  } else if (dynamic_cast<const extension::ExtenderCharacterSet*>(&link) != nullptr) {
    step.kind = CStep::Kind::kCharacterSet;
  } else if (dynamic_cast<const extension::ExtenderRegexp*>(&link) != nullptr) {
    step.kind = CStep::Kind::kRegexp;
  }
  return step;
}

kit::Result<CChain> NewChain(const io::Extension& ext, int direction, std::string_view wrap,
                             extension::PatternStore* patterns) {
  CChain chain;
  for (const auto& e : ext.Extenders) {
    auto link =
        extension::NewExtender(e.Mode, direction, e.Values, e.MinLength, e.MaxLength, e.InValue, &e.Extra, patterns);
    if (!link) return kit::Errorf("{}: {}", wrap, link.error());
    chain.CExtenders.push_back(std::move(*link));
  }
  auto excluders = NewExcluders(ext.Excluders);
  if (!excluders) return excluders.error();
  chain.CExcluders = std::move(*excluders);
  return chain;
}

// What a one-byte boundary of `direction` answers beside each byte value:
// the link asked on a text of that byte alone.
std::array<int8_t, 256> OneByteAnswers(const extension::Extender& link, int direction) {
  std::array<int8_t, 256> answers{};
  for (size_t b = 0; b < answers.size(); ++b) {
    const std::string text(1, static_cast<char>(b));
    const int64_t from = direction == extension::kBackward ? 1 : 0;
    const extension::Extent got = link.Extend(text, from);
    answers[b] = got.ok ? static_cast<int8_t>(got.pos > from ? got.pos - from : from - got.pos) : int8_t{-1};
  }
  return answers;
}

// One link's answer from `pos` (inside the text, as every link leaves it),
// reading forward or backward. A separator, key or boundary that would
// stand beyond the text's end (forward) or before its start (backward) is
// not there to be read: a value that fills the text (a field holding only
// a mobile number) is found all the same.
template <bool kForward>
[[gnu::always_inline]] inline extension::Extent RunStep(const CStep& step, std::string_view text, int64_t pos) {
  const int64_t text_end = kForward ? static_cast<int64_t>(text.size()) : 0;
  // The kinds by how often a line meets them; tests in a row cost less
  // than a jump through a table.
  if (step.kind == CStep::Kind::kBoundaryByte) {
    if (pos == text_end) return {true, pos};
    const int8_t covered = step.one_byte[static_cast<uint8_t>(text[static_cast<size_t>(kForward ? pos : pos - 1)])];
    return {covered >= 0, kForward ? pos + covered : pos - covered};
  }
  extension::Extent got;
  if (step.kind == CStep::Kind::kRegexp) {
    got = static_cast<const extension::ExtenderRegexp*>(step.link)->ExtenderRegexp::Extend(text, pos);
  } else if (step.kind == CStep::Kind::kCharacterSet) {
    got = static_cast<const extension::ExtenderCharacterSet*>(step.link)->ExtenderCharacterSet::Extend(text, pos);
  } else if (step.kind == CStep::Kind::kBoundary) {
    got = static_cast<const extension::ExtenderBoundary*>(step.link)->ExtenderBoundary::Extend(text, pos);
  } else {
    got = step.link->Extend(text, pos);
  }
  if (got.ok) [[likely]]
    return got;
  return {pos == text_end && !step.in_value, pos};
}

}  // namespace

bool CExcluderList::Exclude(std::string_view text, int64_t start, int64_t end) const {
  for (const auto& ex : Items) {
    if (ex->Exclude(text, start, end)) return true;
  }
  return false;
}

kit::Result<std::shared_ptr<const Detector>> NewDetector(std::shared_ptr<const io::Profile> profile,
                                                         bool skip_failure) {
  if (!profile) return kit::Error::New("DetectorConfig.Profile should not nil");
  std::shared_ptr<Detector> d(new Detector(std::move(profile), skip_failure));
  if (kit::Error err = d->CompileRules()) return err;
  return std::shared_ptr<const Detector>(std::move(d));
}

kit::Error Detector::CompileRules() {
  auto store = anchor::NewFinderStore();
  if (!store) return kit::Errorf("creating FinderStore for detector: {}", store.error());
  store_ = std::move(*store);
  auto failed = std::make_shared<FailedRules>();
  // The rules' links share the patterns they have in common.
  extension::PatternStore patterns;
  for (const auto& [id, rule] : profile_->Rules) {
    if (!rule || !rule->Enabled) continue;
    auto compiled = CompileRule(*rule, &patterns);
    if (compiled) {
      compiled_rules_[id] = std::move(*compiled);
      continue;
    }
    const std::string line = fmt::format("Rule compile error: {}", compiled.error());
    kit::StdLogPrint(line);
    if (!skip_failure_) return kit::Error::Wrap(compiled.error(), line);
    (*failed)[fmt::format("RuleID:{}|RuleNameEN:{}|RuleVersion:{}", rule->RuleID, rule->RuleNameEN,
                          rule->RuleVersion)] = compiled.error().Message();
  }
  compiled_failed_rules_ = std::move(failed);
  for (const auto& [id, rule] : compiled_rules_) {
    if (auto need = NeedOf(rule->CForward)) store_->SetFollowing(id, *need);
    if (auto need = NeedOf(rule->CBackward)) store_->SetPreceding(id, *need);
  }
  if (kit::Error err = store_->Compile()) return kit::Errorf("detector.FinderStore.Compile(): {}", err);
  const std::vector<int64_t>& ids = store_->rule_ids();
  hot_rules_.assign(ids.size(), HotRule{});
  std::vector<size_t> first_steps(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = compiled_rules_.find(ids[i]);
    if (it == compiled_rules_.end()) continue;
    const CRule* rule = it->second.get();
    HotRule& hot = hot_rules_[i];
    hot.rule = rule;
    first_steps[i] = steps_.size();
    hot.forward_steps = static_cast<uint16_t>(rule->CForward.CExtenders.size());
    hot.backward_steps = static_cast<uint16_t>(rule->CBackward.CExtenders.size());
    for (const auto& link : rule->CForward.CExtenders) steps_.push_back(StepOf(*link));
    for (const auto& link : rule->CBackward.CExtenders) steps_.push_back(StepOf(*link));
    hot.anchor_excluders = !rule->CAnchor.CExcluders.Items.empty();
    hot.forward_excluders = !rule->CForward.CExcluders.Items.empty();
    hot.backward_excluders = !rule->CBackward.CExcluders.Items.empty();
    hot.value_excluders = !rule->CValueExcluders.Items.empty();
    hot.backward_edge_byte =
        hot.backward_steps > 0 && steps_[first_steps[i] + hot.forward_steps].kind == CStep::Kind::kBoundaryByte;
  }
  // Every link is in place: steps_ no longer moves, nor do the answers of
  // its one-byte boundaries once all are made.
  std::vector<size_t> answer_of(steps_.size(), SIZE_MAX);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (hot_rules_[i].rule == nullptr) continue;
    HotRule& hot = hot_rules_[i];
    hot.steps = steps_.data() + first_steps[i];
    for (size_t k = 0; k < size_t{hot.forward_steps} + hot.backward_steps; ++k) {
      const CStep& step = hot.steps[k];
      if (step.kind != CStep::Kind::kBoundaryByte) continue;
      answer_of[first_steps[i] + k] = one_byte_answers_.size();
      one_byte_answers_.push_back(
          OneByteAnswers(*step.link, k < hot.forward_steps ? extension::kForward : extension::kBackward));
    }
  }
  for (size_t k = 0; k < steps_.size(); ++k) {
    if (answer_of[k] != SIZE_MAX) steps_[k].one_byte = one_byte_answers_[answer_of[k]].data();
  }
  return {};
}

kit::Result<std::shared_ptr<const CRule>> Detector::CompileRule(const io::Rule& rule,
                                                                extension::PatternStore* patterns) {
  for (const auto& finder : rule.Anchor.Finders) {
    auto f = store_->GetFinder(finder.Mode);
    if (!f) return kit::Errorf("detector.FinderStore.GetFinder(): {}", f.error());
    // The finder's extra map is the rule's own, kept alive by the profile.
    anchor::ExtraRef extra(profile_, &finder.Extra);
    if (kit::Error err = (*f)->AddRule(finder.Values, rule.RuleID, finder.InValue, std::move(extra))) {
      return kit::Errorf("Finder.AddRule(): {}", err);
    }
  }
  auto c = std::make_shared<CRule>();
  auto anchor_excluders = NewExcluders(rule.Anchor.Excluders);
  if (!anchor_excluders) return anchor_excluders.error();
  c->CAnchor.CExcluders = std::move(*anchor_excluders);
  auto forward = NewChain(rule.Forward, extension::kForward, "extension.NewExtender()", patterns);
  if (!forward) return forward.error();
  c->CForward = std::move(*forward);
  auto backward = NewChain(rule.Backward, extension::kBackward, "NewExtender()", patterns);
  if (!backward) return backward.error();
  c->CBackward = std::move(*backward);
  auto value_excluders = NewExcluders(rule.ValueExcluders);
  if (!value_excluders) return value_excluders.error();
  c->CValueExcluders = std::move(*value_excluders);
  c->RuleID = rule.RuleID;
  c->RuleVersion = rule.RuleVersion;
  c->RuleNameEN = rule.RuleNameEN;
  c->RuleNameZH = rule.RuleNameZH;
  c->VantrDataTagID = rule.VantrDataTagID;
  c->SensitiveType = rule.SensitiveType;
  c->Priority = rule.Priority;
  c->Owner = rule.Owner;
  c->Editors = rule.Editors;
  return std::shared_ptr<const CRule>(std::move(c));
}

bool Detector::IsKeyWord(std::string_view word) const {
  if (!store_ || !store_->compiled()) return false;
  const auto& words = store_->word2rules();
  auto it = words.find(word);
  if (it == words.end()) return false;
  for (const anchor::MatchRuleRef& r : it->second) {
    if (!r->InValue && compiled_rules_.contains(r->RuleID)) return true;
  }
  return false;
}

bool Detector::IsValue(std::string_view text, const HotRule& hot, int64_t start, int64_t end) {
  if (start >= end || start < 0 || end > static_cast<int64_t>(text.size())) return false;
  return !hot.value_excluders || !hot.rule->CValueExcluders.Exclude(text, start, end);
}

io::MatchPtr Detector::ToMatch(std::string_view text, const Found& f) {
  const CRule& rule = *f.Rule;
  auto m = std::make_shared<io::Match>();
  m->RuleID = rule.RuleID;
  m->RuleVersion = rule.RuleVersion;
  m->RuleNameEN = rule.RuleNameEN;
  m->RuleNameZH = rule.RuleNameZH;
  m->VantrDataTagID = rule.VantrDataTagID;
  m->SensitiveType = rule.SensitiveType;
  m->Priority = rule.Priority;
  m->ByteStart = f.ByteStart;
  m->ByteEnd = f.ByteEnd;
  m->Value = std::string(text.substr(static_cast<size_t>(f.ByteStart), static_cast<size_t>(f.ByteEnd - f.ByteStart)));
  return m;
}

io::MatchList Detector::Detect(std::string_view text, const std::vector<io::CallOption>& options) const {
  std::vector<Found> found;
  Find(text, options, &found);
  io::MatchList out;
  out.Items.reserve(found.size());
  for (const Found& f : found) out.Items.push_back(ToMatch(text, f));
  return out;
}

namespace {

// What one thread keeps from one search to the next, so that a search
// grows no list once the thread's first ones have their room.
struct FindScratch {
  std::vector<anchor::Match> hits;
  // Spans of the values kept so far, by start; they never overlap.
  std::vector<std::pair<int64_t, int64_t>> spans;
};

// Runs one direction's links from `from`: the pieces they mark as value
// join `*cur` where they touch it, else `*cur` is set aside at the back of
// `out` and counted in `*set_aside` (the caller takes the pieces back when
// the attempt fails, and drops those that are no value when it holds). The
// far end reached, or none when a link rejects.
template <bool kForward>
[[gnu::always_inline]] inline std::optional<int64_t> RunChain(const CStep* step, const CStep* last,
                                                              std::string_view text, int64_t from, ValueView* cur,
                                                              const CRule* rule, std::vector<Found>* out,
                                                              size_t* set_aside) {
  int64_t pos = from;
  for (; step != last; ++step) {
    const extension::Extent got = RunStep<kForward>(*step, text, pos);
    if (!got.ok) return std::nullopt;
    if (step->in_value) {
      const ValueView piece = kForward ? ValueView{pos, got.pos} : ValueView{got.pos, pos};
      if (cur->empty()) {
        *cur = piece;
      } else if (kForward && cur->end == pos) {
        cur->end = got.pos;
      } else if (!kForward && cur->start == pos) {
        cur->start = got.pos;
      } else {
        out->push_back(Found{cur->start, cur->end, rule});
        ++*set_aside;
        *cur = piece;
      }
    }
    pos = got.pos;
  }
  return pos;
}

// Whether `a` comes before `b` in report order: priority descending, then
// start ascending.
inline bool ReportsBefore(const Found& a, const Found& b) {
  if (a.Rule->Priority != b.Rule->Priority) return a.Rule->Priority > b.Rule->Priority;
  return a.ByteStart < b.ByteStart;
}

// Puts `results` in report order (priority descending, then start
// ascending) and drops each value that overlaps one kept before it; spans
// that only touch both stay. When two stand level, the sort decides
// (std::sort, as io::MatchList::Sort, is not stable), so it is left out
// only for a list already strictly in order.
void KeepInReportOrder(std::vector<Found>* found, std::vector<std::pair<int64_t, int64_t>>* spans) {
  std::vector<Found>& results = *found;
  for (size_t i = 1; i < results.size(); ++i) {
    if (!ReportsBefore(results[i - 1], results[i])) {
      std::sort(results.begin(), results.end(), ReportsBefore);
      break;
    }
  }
  // The kept spans never overlap, so by start they are also ordered by
  // end: a new span overlaps one of them only if it overlaps its
  // neighbours. They are kept sorted by start; the values kept go to the
  // front of `results` in report order.
  spans->clear();
  size_t kept = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const Found f = results[i];
    auto next = std::upper_bound(spans->begin(), spans->end(), f.ByteStart,
                                 [](int64_t start, const auto& span) { return start < span.first; });
    if (next != spans->end() && next->first < f.ByteEnd) continue;
    if (next != spans->begin() && std::prev(next)->second > f.ByteStart) continue;
    spans->insert(next, {f.ByteStart, f.ByteEnd});
    results[kept++] = f;
  }
  results.resize(kept);
}

}  // namespace

void Detector::Find(std::string_view text, const io::CallCtx& ctx, std::vector<Found>* found) const {
  found->clear();
  std::vector<Found>& results = *found;
  thread_local FindScratch scratch;
  std::vector<anchor::Match>& hits = scratch.hits;
  if (kit::Error err = store_->SearchInto(text, &hits)) return;
  const bool only_some = !ctx.OnlyEnableRules.empty();
  for (const anchor::Match& hit : hits) {
    const anchor::HitRule* entries = hit.Rules.begin();
    for (size_t r = 0; r < hit.Rules.size(); ++r) {
      const anchor::HitRule& entry = entries[r];
      // A text that a scanner lists twice carries its registrations twice;
      // the same rule from the same hit finds the same values again, so
      // each is extended once.
      bool seen = false;
      for (size_t q = 0; q < r && !seen; ++q) {
        seen = entries[q].rule == entry.rule && entries[q].in_value == entry.in_value;
      }
      if (seen) continue;
      const HotRule& hot = hot_rules_[entry.rule];
      if (hot.rule == nullptr) continue;
      if (only_some) {
        auto it = ctx.OnlyEnableRules.find(store_->rule_ids()[entry.rule]);
        if (it == ctx.OnlyEnableRules.end() || !it->second) continue;
      }
      const CRule& rule = *hot.rule;
      if (hot.anchor_excluders && rule.CAnchor.CExcluders.Exclude(text, hit.ByteStart, hit.ByteEnd)) continue;
      const CStep* const forward = hot.steps;
      const CStep* const backward = forward + hot.forward_steps;
      const CStep* const backward_end = backward + hot.backward_steps;
      // Both chains must hold, so the backward one's first test, when it
      // reads one byte beside the hit, may come before the forward chain's
      // work; the backward chain then starts after it when it is not part
      // of the value.
      const CStep* backward_from = backward;
      int64_t backward_pos = hit.ByteStart;
      if (hot.backward_edge_byte) {
        const extension::Extent edge = RunStep<false>(*backward, text, hit.ByteStart);
        if (!edge.ok) continue;
        if (!backward->in_value) {
          backward_from = backward + 1;
          backward_pos = edge.pos;
        }
      }
      ValueView cur = entry.in_value ? ValueView{hit.ByteStart, hit.ByteEnd} : ValueView{};
      // Pieces set aside go to the back of `results` as they come; an
      // attempt that fails takes them back.
      size_t set_aside = 0;
      const std::optional<int64_t> end =
          RunChain<true>(forward, backward, text, hit.ByteEnd, &cur, &rule, &results, &set_aside);
      const std::optional<int64_t> start =
          end && !(hot.forward_excluders && rule.CForward.CExcluders.Exclude(text, hit.ByteEnd, *end))
              ? RunChain<false>(backward_from, backward_end, text, backward_pos, &cur, &rule, &results, &set_aside)
              : std::nullopt;
      if (!start || (hot.backward_excluders && rule.CBackward.CExcluders.Exclude(text, *start, hit.ByteStart))) {
        if (set_aside != 0) results.resize(results.size() - set_aside);
        continue;
      }
      if (set_aside != 0) {
        size_t kept = results.size() - set_aside;
        for (size_t i = kept; i < results.size(); ++i) {
          if (IsValue(text, hot, results[i].ByteStart, results[i].ByteEnd)) results[kept++] = results[i];
        }
        results.resize(kept);
      }
      if (IsValue(text, hot, cur.start, cur.end)) results.emplace_back(cur.start, cur.end, &rule);
    }
  }
  // The values mostly come in report order already, one after the other
  // by start and none overlapping the next: then there is nothing to sort
  // or drop.
  bool plain = true;
  for (size_t i = 1; i < results.size() && plain; ++i) {
    const Found& a = results[i - 1];
    const Found& b = results[i];
    plain = a.Rule->Priority == b.Rule->Priority && a.ByteStart < b.ByteStart && a.ByteEnd <= b.ByteStart;
  }
  if (!plain) KeepInReportOrder(&results, &scratch.spans);
}

}  // namespace detect
