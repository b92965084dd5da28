/*
 * Builds small tries and checks them from two sides: the Base and Check arrays that lookups read,
 * and the linked nodes that describe the same trie. Tests that need a finished trie get it from
 * MustBuild, which moves the arrays and nodes into a Built; the end-of-key map stays in the
 * builder, so a test keeps its Darts to read KeyEnds. ExpectConsistent walks the linked nodes and
 * compares each with its array position. Other tests pin exact positions, refused input, lookups,
 * a very long key and the printed table, and a randomized one uses a std::set as the reference.
 */
#include "ombra/internal/darts/darts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace darts {
namespace {

// Takes the builder by reference so that the caller can still read KeyEnds afterwards.
Built MustBuild(Darts& d, std::vector<std::string> keys) {
  auto built = d.Build(std::move(keys));
  EXPECT_TRUE(built) << built.error().Message();
  // EXPECT_TRUE records a failure but does not return, and the ASSERT macros need a void function,
  // so a failed build stops the process here before the result is dereferenced.
  if (!built) std::abort();
  // Built has to be moved, since its linked trie is not copyable.
  return std::move(*built);
}

// Every node of the linked trie sits at a position whose Check names its
// parent's base; end-of-key nodes carry the key's sorted index, inner nodes
// the base their children hang from.
void ExpectConsistent(const Built& b) {
  // An explicit stack, so depth costs heap rather than call stack. A failing ASSERT below leaves
  // only this helper; the calling test runs on.
  std::vector<const LinkedListTrieNode*> todo{b.Linked.Root};
  while (!todo.empty()) {
    const LinkedListTrieNode* n = todo.back();
    todo.pop_back();
    for (const LinkedListTrieNode* c : n->Children) {
      ASSERT_EQ(c->Index, n->Base + c->Code);
      ASSERT_EQ(b.Trie.Check[c->Index], n->Base);
      ASSERT_EQ(c->Depth, n->Depth + 1);
      ASSERT_LT(c->Left, c->Right);
      if (c->Code == 0) {
        ASSERT_TRUE(c->Children.empty());
        ASSERT_EQ(c->Base, -1);
        // The extra minus 1 keeps index 0 negative: key 0 is stored as -1 and key 2 as -3, so
        // neither can be taken for a free position or a base.
        ASSERT_EQ(b.Trie.Base[c->Index], -c->Left - 1);
        ASSERT_EQ(c->SubKey, b.Linked.Keys[c->Left]);
      } else {
        ASSERT_FALSE(c->Children.empty());
        ASSERT_EQ(b.Trie.Base[c->Index], c->Base);
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and would
        // not match its code, 0xC4.
        ASSERT_EQ(static_cast<unsigned char>(c->SubKey.back()) + 1, c->Code);
      }
      todo.push_back(c);
    }
  }
}

TEST(DartsTest, SingleKeyGivesTheKnownArrays) {
  Darts d;
  Built b = MustBuild(d, {"a"});
  ASSERT_EQ(b.Trie.Base.size(), 101u);
  ASSERT_EQ(b.Trie.Check.size(), 101u);
  for (size_t i = 0; i < b.Trie.Base.size(); ++i) {
    // 'a' has code 98 and the root's base is 1, so its node lands at 1 + 98 = 99. The search for
    // the end node's place finds 99 taken and uses 100; code 0 makes that the base as well.
    // Growing one position at a time there leaves 101 entries.
    const int32_t base = i == 0 ? 1 : i == 99 ? 100 : i == 100 ? -1 : 0;
    const int32_t check = i == 99 ? 1 : i == 100 ? 100 : 0;
    EXPECT_EQ(b.Trie.Base[i], base) << i;
    EXPECT_EQ(b.Trie.Check[i], check) << i;
  }
  EXPECT_EQ(d.KeyEnds(), (std::map<int32_t, std::string>{{100, "a"}}));
  ExpectConsistent(b);
}

TEST(DartsTest, RefusedKeyLists) {
  Darts d;
  auto empty = d.Build({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(kit::Is(empty.error(), ErrEmptyKeywords));
  EXPECT_EQ(empty.error().Message(), "empty keywords");

  // 0xFF would wrap to the end-of-key code and end "a\xff" as "a".
  auto ff = d.Build({"a", "a\xff", "b"});
  ASSERT_FALSE(ff);
  EXPECT_EQ(ff.error().Kind(), kErrKindByteFF);
  EXPECT_EQ(ff.error().Message(), "keyword \"a\\xff\" contains the byte 0xff, which has no code in the trie");
}

TEST(DartsTest, EqualKeysShareOneEndNode) {
  Darts d;
  Built b = MustBuild(d, {"ab", "x", "ab"});
  ASSERT_EQ(b.Linked.Keys, (std::vector<std::string>{"ab", "ab", "x"}));
  ASSERT_EQ(d.KeyEnds().size(), 2u);
  const LinkedListTrieNode* a = b.Linked.Root->Children.at(0);
  const LinkedListTrieNode* ab = a->Children.at(0);
  ASSERT_EQ(ab->Children.size(), 1u);
  const LinkedListTrieNode* end = ab->Children[0];
  EXPECT_EQ(end->Code, 0);
  EXPECT_EQ(end->Left, 0);
  // The range is half-open: both copies of "ab", at sorted indexes 0 and 1, pass through this one
  // node.
  EXPECT_EQ(end->Right, 2);
  EXPECT_EQ(b.Trie.Base[end->Index], -1);  // the first "ab" in sorted order
  EXPECT_EQ(d.KeyEnds().at(end->Index), "ab");
  ExpectConsistent(b);
}

TEST(DartsTest, PrefixKeyHasEndAndInnerChild) {
  Darts d;
  Built b = MustBuild(d, {"hers", "he"});
  const LinkedListTrieNode* he = b.Linked.Root->Children.at(0)->Children.at(0);
  EXPECT_EQ(he->SubKey, "he");
  ASSERT_EQ(he->Children.size(), 2u);
  EXPECT_EQ(he->Children[0]->Code, 0);
  EXPECT_EQ(he->Children[0]->SubKey, "he");
  EXPECT_EQ(he->Children[1]->Code, 'r' + 1);
  EXPECT_EQ(he->Children[1]->SubKey, "her");
  // The end-of-key code is 0, so an end node sits exactly at its parent's base.
  EXPECT_EQ(d.KeyEnds().at(he->Base), "he");
  ExpectConsistent(b);
}

TEST(DartsTest, ExactMatchSearch) {
  Darts d;
  Built b = MustBuild(d, {"he", "hers", "his", "she", "\xe5\xaf\x86\xe7\xa0\x81"});
  struct Case {
    std::string key;
    int64_t start;
    bool want;
  } cases[] = {
      {"he", 0, true},
      {"hers", 0, true},
      {"\xe5\xaf\x86\xe7\xa0\x81", 0, true},  // UTF-8
      {"her", 0, false},                      // only a prefix of a key
      {"h", 0, false},
      {"", 0, false},
      {"hersx", 0, false},  // walks past a key
      {"zzzz", 0, false},
      {"\xfe\xfe\xfe", 0, false},  // leaves the arrays
      {"he", -1, false},
      {"he", static_cast<int64_t>(b.Trie.Base.size()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.Trie.ExactMatchSearch(c.key, c.start), c.want) << c.key << " from " << c.start;
  }
  // From the node reached by "h", the rest of a key.
  const int32_t h = b.Linked.Root->Children.at(0)->Index;
  // The walk begins with the base stored at h's position, so "is" completes "his", while "his"
  // would need a key starting with "hh".
  EXPECT_TRUE(b.Trie.ExactMatchSearch("is", h));
  EXPECT_FALSE(b.Trie.ExactMatchSearch("his", h));
}

TEST(DartsTest, EmptyKeyIsAnEndChildOfTheRoot) {
  Darts d;
  Built b = MustBuild(d, {"", "a"});
  EXPECT_TRUE(b.Trie.ExactMatchSearch("", 0));
  EXPECT_TRUE(b.Trie.ExactMatchSearch("a", 0));
  // The root's base 1 plus code 0 puts the empty key's end node at position 1.
  EXPECT_EQ(d.KeyEnds().at(1), "");
  ExpectConsistent(b);
}

TEST(DartsTest, LongKeyBuildsWithoutDeepRecursion) {
  Darts d;
  std::string lng(200000, 'k');
  Built b = MustBuild(d, {lng, "k"});
  EXPECT_TRUE(b.Trie.ExactMatchSearch(lng, 0));
  // 199,999 letters are a proper prefix of the long key, so the walk succeeds but finds no end
  // node.
  EXPECT_FALSE(b.Trie.ExactMatchSearch(lng.substr(1), 0));
}

TEST(DartsTest, RandomKeySetsAgreeWithASet) {
  std::mt19937 rng(20261218);
  // Few distinct bytes give shared prefixes; the high ones are UTF-8 bytes.
  const std::string alphabet = "ab\x00z\xc3\xa9\xfe";
  for (int round = 0; round < 200; ++round) {
    // Between 1 and 40 keys of 0 to 6 bytes, so empty and repeated keys can occur.
    std::vector<std::string> keys(1 + rng() % 40);
    for (std::string& k : keys) {
      k.resize(rng() % 7);
      for (char& c : k) c = alphabet[rng() % alphabet.size()];
    }
    Darts d;
    // The builder gets a copy of the list; the original is still needed for the reference set.
    Built b = MustBuild(d, keys);
    ExpectConsistent(b);
    const std::set<std::string> set(keys.begin(), keys.end());
    ASSERT_EQ(d.KeyEnds().size(), set.size());
    for (const auto& [pos, key] : d.KeyEnds()) {
      ASSERT_TRUE(set.count(key));
      // The end node names the first of equal keys in sorted order.
      const auto first = std::lower_bound(b.Linked.Keys.begin(), b.Linked.Keys.end(), key);
      ASSERT_EQ(b.Trie.Base[pos], -(first - b.Linked.Keys.begin()) - 1);
    }
    for (int probe = 0; probe < 50; ++probe) {
      // Up to 7 bytes, one more than the longest key, so some probes can run past the end of a
      // key.
      std::string q(rng() % 8, '\0');
      for (char& c : q) c = alphabet[rng() % alphabet.size()];
      ASSERT_EQ(b.Trie.ExactMatchSearch(q, 0), set.count(q) == 1) << round;
    }
  }
}

TEST(DartsTest, PrintTrieWritesTheTable) {
  Darts d;
  Built b = MustBuild(d, {"a"});
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  b.Trie.PrintTrie(out);
  // The buffer pointer and length are only dependable after a flush or close, so the stream is
  // closed before they are read. The buffer is then the caller's to free.
  std::fclose(out);
  const std::string text(buf, len);
  std::free(buf);
  const std::string border = "+-----+-----+-----+\n";
  const std::string head = border + "|   id| base|check|\n" + border + "|    0|    1|    0|\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("|   99|  100|    1|\n"), std::string::npos);
  EXPECT_NE(text.find("|  100|   -1|  100|\n" + border), std::string::npos);
  // A header and 101 entries make 102 rows of 20 characters, newline included; a border precedes
  // each row and one more closes the table, giving 103.
  EXPECT_EQ(text.size(), border.size() * 103 + 20 * 102);
}

}  // namespace
}  // namespace darts
