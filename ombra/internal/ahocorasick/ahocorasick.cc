#include "ombra/internal/ahocorasick/ahocorasick.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ahocorasick {

kit::Error Machine::Build(const std::vector<std::string>& words) {
  std::vector<std::string> keys;
  keys.reserve(words.size());
  for (const std::string& w : words) {
    if (!w.empty()) keys.push_back(w);
  }
  if (keys.empty()) return darts::ErrEmptyKeywords;

  darts::Darts builder;
  auto built = builder.Build(std::move(keys));
  if (!built) return built.error();
  trie_ = std::move(built->Trie);
  for (int b = 0; b < 256; ++b) {
    const State next = Goto(kRootState, static_cast<uint8_t>(b));
    root_next_[static_cast<size_t>(b)] = next == kNoState ? kRootState : next;
  }
  const darts::LinkedListTrieNode* root = built->Linked.Root;
  const size_t size = trie_.Base.size();

  // A key ends at the end-of-key child of the node reached by it, whose
  // position is that node's base: the state after reading the whole key.
  const auto& key_ends = builder.KeyEnds();
  terms_.clear();
  terms_.reserve(key_ends.size());
  std::vector<const Term*> own(size, nullptr);
  for (const auto& [pos, key] : key_ends) {
    terms_.push_back(Term{key, static_cast<int64_t>(key.size())});
    own[pos] = &terms_.back();
  }

  // Failure links, breadth first; `order` lists the states so that every
  // state comes after its failure target, which is shallower.
  failure_.assign(size, 0);
  std::vector<const darts::LinkedListTrieNode*> queue(root->Children.begin(), root->Children.end());
  std::vector<State> order;
  for (const darts::LinkedListTrieNode* c : root->Children) {
    if (c->Base == -1) continue;
    failure_[c->Base] = kRootState;
    order.push_back(c->Base);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const darts::LinkedListTrieNode* a = queue[head];
    for (const darts::LinkedListTrieNode* c : a->Children) {
      if (c->Base == -1) continue;  // end of a key: no state
      const auto b = static_cast<uint8_t>(c->Code - 1);
      State s = failure_[a->Base];
      State d;
      for (;;) {
        d = Goto(s, b);
        if (d != kNoState) break;
        if (s == kRootState) {
          d = kRootState;
          break;
        }
        s = failure_[s];
      }
      failure_[c->Base] = d;
      order.push_back(c->Base);
      queue.push_back(c);
    }
  }

  // A state's words are those of its failure target followed by its own:
  // every word that is a suffix of the state's string, shortest first. The
  // lists are laid out flat, indexed by state.
  std::vector<size_t> len(size, 0);
  State max_state = 0;
  for (State c : order) {
    len[c] = len[failure_[c]] + (own[c] ? 1 : 0);
    if (len[c] > 0) max_state = std::max(max_state, c);
  }
  output_start_.assign(static_cast<size_t>(max_state) + 2, 0);
  for (State s = 1; s <= max_state; ++s) output_start_[s + 1] = output_start_[s] + len[s];
  output_terms_.assign(output_start_.back(), nullptr);
  for (State c : order) {
    if (len[c] == 0) continue;
    const State f = failure_[c];
    const Term** at = output_terms_.data() + output_start_[c];
    at = std::copy_n(output_terms_.data() + (len[f] ? output_start_[f] : 0), len[f], at);
    if (own[c]) *at = own[c];
  }

  // The dense table, in breadth-first order so that a state's failure
  // target is filled before it.
  dense_.clear();
  dense_out_.clear();
  const size_t states = order.size() + 1;
  if (states <= 0xFFFF) {
    std::vector<uint16_t> id(size, 0);
    for (size_t k = 0; k < order.size(); ++k) id[static_cast<size_t>(order[k])] = static_cast<uint16_t>(k + 1);
    dense_.assign(states * 256, 0);
    dense_out_.assign(states, OutRange{});
    for (int b = 0; b < 256; ++b)
      dense_[static_cast<size_t>(b)] = id[static_cast<size_t>(root_next_[static_cast<size_t>(b)])];
    for (size_t k = 0; k < order.size(); ++k) {
      const State st = order[k];
      const size_t row = (k + 1) * 256;
      const size_t fail_row = size_t{id[static_cast<size_t>(failure_[st])]} * 256;
      for (int b = 0; b < 256; ++b) {
        const State g = Goto(st, static_cast<uint8_t>(b));
        dense_[row + static_cast<size_t>(b)] =
            g != kNoState ? id[static_cast<size_t>(g)] : dense_[fail_row + static_cast<size_t>(b)];
      }
      if (len[st] > 0) {
        dense_out_[k + 1] =
            OutRange{static_cast<uint32_t>(output_start_[st]), static_cast<uint32_t>(output_start_[st + 1])};
      }
    }
  }
  return {};
}

void Machine::PrintFailure(std::FILE* out) const {
  constexpr std::string_view border = "+-----+-----+\n";
  fmt::print(out, "{}|{:>5}|{:>5}|\n{}", border, "index", "value", border);
  for (size_t i = 0; i < failure_.size(); ++i) fmt::print(out, "|{:>5}|{:>5}|\n", i, failure_[i]);
  fmt::print(out, "{}", border);
}

void Machine::PrintOutput(std::FILE* out) const {
  // The working table of a build is emptied into the flat lists before
  // Build returns, so nothing is left to print between the borders.
  constexpr std::string_view border = "+-----+----------+\n";
  fmt::print(out, "{}|{:>5}|{:>10}|\n{}", border, "index", "value", border);
  fmt::print(out, "{}", border);
}

}  // namespace ahocorasick
