#include "ombra/internal/darts/darts.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "kit/quote.h"

namespace darts {

namespace {

constexpr std::string_view kBorder = "+-----+-----+-----+\n";

// A stretch of positions at least this full is skipped by later base
// searches. Computed in single precision, so that the positions chosen stay
// the same wherever the trie is built.
constexpr float kDenseRatio = 0.95f;

}  // namespace

bool DoubleArrayTrie::ExactMatchSearch(std::string_view key, int64_t start) const {
  const auto size = static_cast<int64_t>(Base.size());
  if (start < 0 || start >= size) return false;
  int64_t b = Base[start];
  for (unsigned char k : key) {
    int64_t p = b + k + 1;
    if (p < 0 || p >= size || Check[p] != b) return false;
    b = Base[p];
  }
  int64_t p = b;
  return p >= 0 && p < size && Check[p] == b && Base[p] < 0;
}

void DoubleArrayTrie::PrintTrie(std::FILE* out) const {
  fmt::print(out, "{}", kBorder);
  fmt::print(out, "|{:>5}|{:>5}|{:>5}|\n", "id", "base", "check");
  for (size_t i = 0; i < Base.size(); ++i) {
    fmt::print(out, "{}", kBorder);
    fmt::print(out, "|{:>5}|{:>5}|{:>5}|\n", i, Base[i], Check[i]);
  }
  fmt::print(out, "{}", kBorder);
}

kit::Error Darts::Grow(int64_t n) {
  // Positions and bases are 32-bit; a trie that needs more is refused
  // rather than wrapped.
  if (n > std::numeric_limits<int32_t>::max()) {
    return kit::Errorf("double-array trie needs {} positions, more than 32-bit positions allow", n);
  }
  trie_.Base.resize(n, 0);
  trie_.Check.resize(n, 0);
  used_.resize(n, false);
  return {};
}

kit::Result<Built> Darts::Build(std::vector<std::string> keys) {
  if (keys.empty()) return ErrEmptyKeywords;
  for (const std::string& k : keys) {
    if (k.find('\xff') != std::string::npos) {
      return kit::Error::WithKind(
          kErrKindByteFF,
          fmt::format("keyword {} contains the byte 0xff, which has no code in the trie", kit::Quote(k)));
    }
  }
  if (keys.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1)) {
    return kit::Errorf("too many keywords for a double-array trie: {}", keys.size());
  }
  trie_ = DoubleArrayTrie{};
  linked_ = LinkedListTrie{};
  used_.clear();
  key_ends_.clear();
  if (auto err = Grow(64)) return err;

  // std::string compares bytes as unsigned char, and a prefix sorts before
  // its extensions: the key order the codes need.
  std::sort(keys.begin(), keys.end());
  linked_.Keys = std::move(keys);

  trie_.Base[0] = 1;
  next_check_pos_ = 0;

  LinkedListTrieNode* root = &linked_.Nodes.emplace_back();
  root->Right = static_cast<int32_t>(linked_.Keys.size());
  root->Base = 1;
  linked_.Root = root;
  if (auto err = Fetch(root)) return err;

  // Depth first in code order, as a loop rather than recursion so that a
  // long key cannot exhaust the stack. A frame is a sibling list being
  // placed: its parent, the base chosen for it, and the next sibling to
  // descend into. The root's own base is already Base[0] = 1.
  struct Frame {
    LinkedListTrieNode* parent;
    int32_t begin;
    size_t next;
  };
  std::vector<Frame> stack;
  {
    auto begin = Insert(root->Children);
    if (!begin) return begin.error();
    stack.push_back({root, *begin, 0});
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.parent->Children.size()) {
      const int32_t base = f.begin;
      stack.pop_back();
      if (stack.empty()) break;
      Frame& up = stack.back();
      LinkedListTrieNode* s = up.parent->Children[up.next];
      trie_.Base[up.begin + s->Code] = base;
      s->Base = base;
      ++up.next;
      continue;
    }
    LinkedListTrieNode* s = f.parent->Children[f.next];
    const int32_t pos = f.begin + s->Code;
    s->Index = pos;
    if (auto err = Fetch(s)) return err;
    if (!s->Children.empty()) {
      auto begin = Insert(s->Children);
      if (!begin) return begin.error();
      stack.push_back({s, *begin, 0});  // f is not used past this point
      continue;
    }
    trie_.Base[pos] = -s->Left - 1;
    key_ends_[pos] = std::string(s->SubKey);
    s->Base = -1;
    ++f.next;
  }
  return Built{std::move(trie_), std::move(linked_)};
}

kit::Error Darts::Fetch(LinkedListTrieNode* n) {
  const auto depth = static_cast<size_t>(n->Depth);
  int prev = 0;
  for (int32_t j = n->Left; j < n->Right; ++j) {
    const std::string& key = linked_.Keys[j];
    if (key.size() < depth) continue;
    const int code = key.size() == depth ? 0 : static_cast<unsigned char>(key[depth]) + 1;
    if (code < prev) return ErrFetch;
    if (code != prev || n->Children.empty()) {
      LinkedListTrieNode* child = &linked_.Nodes.emplace_back();
      child->Code = static_cast<uint8_t>(code);
      child->Depth = n->Depth + 1;
      child->Left = j;
      child->SubKey = code == 0 ? n->SubKey : std::string_view(key).substr(0, depth + 1);
      if (!n->Children.empty()) n->Children.back()->Right = j;
      n->Children.push_back(child);
    }
    prev = code;
  }
  if (!n->Children.empty()) n->Children.back()->Right = n->Right;
  return {};
}

kit::Result<int32_t> Darts::Insert(const std::vector<LinkedListTrieNode*>& siblings) {
  const int64_t c0 = siblings.front()->Code;
  const int64_t cl = siblings.back()->Code;
  auto size = [this] { return static_cast<int64_t>(trie_.Check.size()); };
  int64_t pos = std::max<int64_t>(c0 + 1, next_check_pos_) - 1;
  if (pos >= size()) {
    if (auto err = Grow(pos + 1)) return err;
  }
  int64_t occupied = 0;
  bool seen_free = false;
  int64_t begin = 0;
  for (;;) {
    ++pos;
    if (pos >= size()) {
      if (auto err = Grow(pos + 1)) return err;
    }
    if (trie_.Check[pos] > 0) {
      ++occupied;
      continue;
    }
    if (!seen_free) {
      next_check_pos_ = static_cast<int32_t>(pos);
      seen_free = true;
    }
    begin = pos - c0;
    if (begin + cl >= size()) {
      if (auto err = Grow(begin + cl + 64)) return err;
    }
    if (used_[begin]) continue;
    bool clash = false;
    for (size_t i = 1; i < siblings.size() && !clash; ++i) {
      clash = trie_.Check[begin + siblings[i]->Code] != 0;
    }
    if (!clash) break;
  }
  if (static_cast<float>(occupied) / static_cast<float>(pos - next_check_pos_ + 1) >= kDenseRatio) {
    next_check_pos_ = static_cast<int32_t>(pos);
  }
  used_[begin] = true;
  for (const LinkedListTrieNode* s : siblings) trie_.Check[begin + s->Code] = static_cast<int32_t>(begin);
  return static_cast<int32_t>(begin);
}

}  // namespace darts
