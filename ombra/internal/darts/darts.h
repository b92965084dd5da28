// A double-array trie over byte-string keys.
//
// Every trie node is a position of two parallel arrays, Base and Check; the
// child of the node with base b for code c sits at b + c, and Check of that
// position holds b. A code is the key byte plus 1, or 0 for the end of a key,
// so keys must not contain the byte 0xFF (it would wrap to the end-of-key
// code); Build rejects such a key. UTF-8 text never contains it.
//
//   darts::Darts builder;
//   auto built = builder.Build({"he", "hers"});
//   if (!built) return built.error();
//   built->Trie.ExactMatchSearch("he", 0);  // true
//   builder.KeyEnds();                       // end-of-key position -> key
//
// The positions the build picks are fixed by its algorithm (they are the
// state numbers of the Aho-Corasick machine built on top), so the base
// search below is deterministic for a given key list.
//
// Build also gives a linked trie of node records, which the Aho-Corasick
// build walks breadth first. Its nodes' sub-keys are views into the sorted
// keys that the linked trie owns.
//
// Threads: a Darts builder serves one build on one thread. A finished
// DoubleArrayTrie and LinkedListTrie are never changed; every const method
// may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"

namespace darts {

inline const kit::Error& ErrEmptyKeywords = kit::Sentinel("empty keywords");
inline const kit::Error& ErrFetch = kit::Sentinel("fetch error");
// Kind of the error for a key holding the byte 0xFF, which has no code.
inline constexpr int kErrKindByteFF = 1;

struct DoubleArrayTrie {
  // For a node with children: its base. For an end-of-key node: minus the
  // key's index in the sorted key list, minus 1. 0 at free positions.
  std::vector<int32_t> Base;
  // For a node: the base of its parent. 0 at free positions.
  std::vector<int32_t> Check;

  // Whether `key`, read from the node at position `start` (0 for the root),
  // ends exactly at an end-of-key node. A start outside the arrays gives
  // false.
  bool ExactMatchSearch(std::string_view key, int64_t start) const;

  // Writes the arrays as a table of id, base and check.
  void PrintTrie(std::FILE* out = stdout) const;
};

struct LinkedListTrieNode {
  // Key byte + 1, or 0 for the end of a key; 0 for the root.
  uint8_t Code = 0;
  // 0 at the root; children are told apart by each key's byte at `Depth`.
  int32_t Depth = 0;
  // The half-open range of the sorted key list whose keys pass through.
  int32_t Left = 0;
  int32_t Right = 0;
  // The node's position in the arrays.
  int32_t Index = 0;
  // The node's base when it has children; -1 for an end-of-key node.
  int32_t Base = 0;
  // The key bytes spelled by the path from the root; for an end-of-key node
  // the whole key. Views into LinkedListTrie::Keys.
  std::string_view SubKey;
  // In ascending code order; owned by the linked trie.
  std::vector<LinkedListTrieNode*> Children;
};

// Owns its nodes and the sorted keys their sub-keys point into; not
// copyable, so those views cannot outlive what they point into.
class LinkedListTrie {
 public:
  LinkedListTrie() = default;
  LinkedListTrie(const LinkedListTrie&) = delete;
  LinkedListTrie& operator=(const LinkedListTrie&) = delete;
  LinkedListTrie(LinkedListTrie&&) = default;
  LinkedListTrie& operator=(LinkedListTrie&&) = default;

  LinkedListTrieNode* Root = nullptr;
  // The keys in key order (bytewise ascending, a prefix before its
  // extensions); a node's [Left, Right) indexes this list.
  std::vector<std::string> Keys;
  // Node storage; a deque keeps node addresses stable while it grows.
  std::deque<LinkedListTrieNode> Nodes;
};

// The result of a build: the arrays and the linked trie over them.
struct Built {
  DoubleArrayTrie Trie;
  LinkedListTrie Linked;
};

// The builder, for one build.
class Darts {
 public:
  // Builds the trie of `keys`. Equal keys are allowed and share one
  // end-of-key node. Errors: ErrEmptyKeywords for an empty list, an error of
  // kind kErrKindByteFF for a key containing the byte 0xFF, ErrFetch when a
  // node's codes are not ascending, and an error when the arrays would
  // outgrow 32-bit positions.
  kit::Result<Built> Build(std::vector<std::string> keys);

  // After a successful Build: each end-of-key position and its key.
  const std::map<int32_t, std::string>& KeyEnds() const { return key_ends_; }

 private:
  kit::Error Fetch(LinkedListTrieNode* n);
  kit::Result<int32_t> Insert(const std::vector<LinkedListTrieNode*>& siblings);
  kit::Error Grow(int64_t n);

  DoubleArrayTrie trie_;
  LinkedListTrie linked_;
  std::vector<bool> used_;
  int32_t next_check_pos_ = 0;
  std::map<int32_t, std::string> key_ends_;
};

}  // namespace darts
