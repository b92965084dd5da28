// Anchor finders and the finder store.
//
// Every detection rule starts from anchors: short words (a key such as
// password) or generated prefixes (the first two groups of an IPv4 address, a
// date) next to which a sensitive value is expected. A FinderStore collects
// the anchors of all rules of a detector and finds all their hits in a text
// with a few passes: one pass for every step-1 word and every named
// scanner's matcher at once (the Aho-Corasick machine's filter of word starts
// and each matcher's key bytes read in the same blocks of the text; a
// matcher finds its generator's patterns without listing them, and the hits
// come in the order one machine over words and patterns would give), and one
// Aho-Corasick pass per step width n above 1 asked for by stepped words,
// whose machine reads every n-th byte and so finds a word whose bytes stand
// n bytes apart in the text (p\0w\0d\0 holds pwd at step 2).
//
//   auto store = anchor::NewFinderStore();
//   auto finder = store->GetFinder("word");      // or "scanner"
//   if (!finder) return finder.error();
//   if (auto err = (*finder)->AddRule({"password"}, 7, false, extra)) return err;
//   if (auto err = store->Compile()) return err;
//   auto hits = store->SearchBytes(text);         // from any thread
//
// Finder kinds:
//   "word"     values are keywords. Unless the extra map has "case_sensitive"
//              = true (a boolean) or a "step" text of 2..10, each keyword is
//              searched in all its case and style variants
//              (ombrautil::ExpandWords); otherwise exactly as written. Empty
//              keywords are skipped: an empty hit carries nothing and no
//              machine can report one.
//   "scanner"  values name pattern generators (ScannerGenerators()); every
//              pattern of a named generator is a step-1 anchor of the rule,
//              found by the generator's ScannerMatcher.
//
// A hit is kept with those registrations of its word whose extra conditions
// hold at it; the one condition is "left_byte_not" ("hex", "hex_small" or
// "hex_capital"): the byte before the hit must not be such a digit. A
// scanner's hit is kept only where the bytes after and before it meet what
// some rule of the scanner needs there (SetFollowing, SetPreceding), when
// every one of them says.
//
// Threads: building (NewFinderStore, AddRule through the finders, Compile)
// happens on one thread. A compiled store is only read: any number of threads
// may call SearchBytes/Search on it at once, each walk keeping its own states
// and hit list. The two registries are filled on first use and only read
// afterwards; reading them is safe from any thread.
//
// Lifetimes: the MatchRule records are shared between the finders and the
// store; a hit's entries name them. A hit's Word and Rules point into the
// store and stay valid as long as the store; they must not be changed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "ombra/internal/ahocorasick/ahocorasick.h"
#include "ombra/io/profile.h"

namespace anchor {

// A finder's extra map, shared with the rule that carries it (the detector
// may alias the rule's own map). Null when the finder has none.
using ExtraRef = std::shared_ptr<const io::Extra>;

// Step widths a stepped word may ask for; others fall back to 1.
inline constexpr int kMinStep = 1;
inline constexpr int kMaxStep = 10;

// One rule's registration of one anchor word.
struct MatchRule {
  std::string Word;  // as searched: a variant, a word as written, or a scanner pattern
  int64_t RuleID = 0;
  bool InValue = false;  // the hit itself belongs to the sensitive value
  int Step = 1;          // width of the machine that searches the word, 1..10
  ExtraRef Extra;        // the finder's extra map; may be null
};

using MatchRuleRef = std::shared_ptr<const MatchRule>;

// Transparent hashing, so lookups by string_view allocate nothing.
struct WordHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Registrations by word.
using WordRules = std::unordered_map<std::string, std::vector<MatchRuleRef>, WordHash, std::equal_to<>>;

// What a hit carries of one registration: the index of its rule among the
// store's rules (FinderStore::rule_ids()), the registration's "in value"
// flag and its left-byte condition, read when the store is compiled and
// laid out beside the entries of the other registrations of the same word
// or scanner, so that whoever goes through a hit's entries reads them one
// after the other and never the registration. The registration itself
// stays reachable for callers that want the rest of it.
struct HitRule {
  const MatchRule* registration = nullptr;
  uint32_t rule = 0;      // index into FinderStore::rule_ids()
  bool in_value = false;  // registration->InValue
  // The classes of hexadecimal digit (bit 0 decimal, bit 1 a-f, bit 2 A-F)
  // the byte before a hit must not be of; 0: no condition.
  uint8_t left_not = 0;
};

// The entries of one hit, in registration order. A hit that keeps every
// registration of its word or pattern shares the store's list of entries
// and copies or allocates nothing; one that keeps only some, or joins the
// registrations of several sources, holds a list of its own.
class RuleRefs {
 public:
  RuleRefs() = default;
  // A view of the store's list, which outlives the hit.
  explicit RuleRefs(std::span<const HitRule> shared) : shared_(shared.data()), size_(shared.size()) {}

  // Makes the refs a view of the store's list, as the constructor does,
  // for a hit built in place.
  void Share(std::span<const HitRule> shared) {
    own_.clear();
    shared_ = shared.data();
    size_ = shared.size();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const HitRule* begin() const { return shared_ != nullptr ? shared_ : own_.data(); }
  const HitRule* end() const { return begin() + size_; }
  const HitRule& operator[](size_t i) const { return begin()[i]; }
  void push_back(const HitRule& r) {
    Own();
    own_.push_back(r);
    ++size_;
  }
  void append(const RuleRefs& more) {
    Own();
    own_.insert(own_.end(), more.begin(), more.end());
    size_ = own_.size();
  }

 private:
  // Copies a shared list into the hit's own.
  void Own() {
    if (shared_ == nullptr) return;
    own_.assign(shared_, shared_ + size_);
    shared_ = nullptr;
  }

  const HitRule* shared_ = nullptr;  // the store's list; null once the hit holds its own
  size_t size_ = 0;
  std::vector<HitRule> own_;
};

// What every value of a rule needs right beside an anchor hit, offset by
// offset away from it: after its end (Holds) or before its start
// (HoldsBefore, offset 0 the byte just before). A scanner's hit is
// reported only where some rule of its scanner could find a value from
// it. The detector derives it from the links of the rule's chain that
// read fixed bytes, up to the first whose length may vary.
class Following {
 public:
  // The most offsets a need may name.
  static constexpr size_t kMaxBytes = 16;

  // No need: holds everywhere.
  Following() = default;
  // `bytes[k]` the byte values that may stand k bytes away from the hit
  // (the first kMaxBytes of them count); `edges` the offsets at which the
  // text may end instead (after the hit; before it, start): a text that
  // ends k bytes away, k one of them, meets the need where its k bytes
  // do.
  Following(const std::vector<std::array<bool, 256>>& bytes, const std::vector<size_t>& edges);

  // Whether the bytes of `text` after `end` meet the need.
  [[gnu::always_inline]] bool Holds(std::string_view text, size_t end) const {
    if (len_ == 0) return true;
    if (end > text.size()) return false;
    const size_t n = Room(text.size() - end);
    if (n == kNone) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + end;
    // The last offset first: it is most often the boundary after a value
    // of fixed length, which a hit inside a longer run of the value's
    // bytes fails while it meets every offset before.
    const size_t last = n - 1;
    if (n == len_ && ((at_[p[last]] >> last) & 1) == 0) return false;
    for (size_t k = 0; k < n; ++k) {
      if (((at_[p[k]] >> k) & 1) == 0) return false;
    }
    return true;
  }
  // Whether the bytes of `text` before `start`, read leftwards, meet the
  // need.
  [[gnu::always_inline]] bool HoldsBefore(std::string_view text, size_t start) const {
    if (len_ == 0) return true;
    if (start > text.size()) return false;
    const size_t n = Room(start);
    if (n == kNone) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + start - 1;
    for (size_t k = 0; k < n; ++k) {
      if (((at_[*(p - k)] >> k) & 1) == 0) return false;
    }
    return true;
  }
  // The offsets that need a byte; 0 for none.
  size_t size() const { return len_; }
  friend bool operator==(const Following&, const Following&) = default;

 private:
  static constexpr size_t kNone = ~size_t{0};
  // The offsets to test when `room` bytes stand on the side read: all of
  // them, or those before the text's edge where the need lets it be, or
  // kNone.
  [[gnu::always_inline]] size_t Room(size_t room) const {
    if (room >= len_) return len_;
    return ((edges_ >> room) & 1) != 0 ? room : kNone;
  }

  std::array<uint16_t, 256> at_{};  // bit k of at_[b]: b may stand k bytes away
  size_t len_ = 0;
  uint32_t edges_ = 0;  // bit k: the text may end k bytes away (k < len_)
};

// One hit. For step 1, text[ByteStart, ByteEnd) is the word; for step n the
// word's bytes stand at ByteStart, ByteStart + n, ..., ByteEnd - 1.
struct Match {
  int64_t ByteStart = 0;
  int64_t ByteEnd = 0;
  std::string_view Word;  // points into the store (for a scanner hit, into the text)
  RuleRefs Rules;         // the registrations whose extra conditions hold; never empty
};

// A finder kind.
class Finder {
 public:
  virtual ~Finder() = default;
  // Registers one rule's values. `extra` may be null.
  virtual kit::Error AddRule(const std::vector<std::string>& values, int64_t rule_id, bool in_value,
                             ExtraRef extra) = 0;
  // The finder's registrations by word; the map belongs to the finder and
  // lives as long as it. Compiling again starts over from the added rules.
  virtual kit::Result<const WordRules*> Compile() = 0;
  virtual std::string_view Mode() const = 0;
  // A new, empty finder of the same kind.
  virtual std::unique_ptr<Finder> New() const = 0;
};

// Mode "word": keywords.
class FinderWord final : public Finder {
 public:
  kit::Error AddRule(const std::vector<std::string>& values, int64_t rule_id, bool in_value, ExtraRef extra) override;
  kit::Result<const WordRules*> Compile() override { return &word2rules_; }
  std::string_view Mode() const override { return "word"; }
  std::unique_ptr<Finder> New() const override { return std::make_unique<FinderWord>(); }

 private:
  WordRules word2rules_;
};

// Reports one hit of a scanner's patterns at [start, end) of a text, which
// its generator lists `times` times (1 or 2).
// A reference to the caller's callable, which must outlive the call it is
// passed to; nothing is copied or allocated.
class ScannerHit {
 public:
  template <class F>
  ScannerHit(F& f)  // NOLINT: a view of any callable, as std::function converts
      : obj_(&f), call_([](void* o, size_t s, size_t e, int t) { (*static_cast<F*>(o))(s, e, t); }) {}
  void operator()(size_t start, size_t end, int times) const { call_(obj_, start, end, times); }

 private:
  void* obj_;
  void (*call_)(void*, size_t, size_t, int);
};

// Finds, in one pass over a text, every occurrence of every pattern that a
// generator of ScannerGenerators() lists, without the list: the hits the
// step-1 machine would report for those patterns, by ascending end and at
// one end by ascending length. Only "yyyymmdd" keeps a table (the dates up
// to the day it was made). Immutable; Scan is safe from any thread.
//
// Every hit has a key byte: the first byte of its pattern, or for
// "ipv4_prefix" and "ipv6_prefix" the last. The pass reads the text in
// blocks of sixteen bytes (ahocorasick::Machine::ForRuns), finds the bytes
// that may be key bytes sixteen at a time (Masks), and tests only
// those, byte by byte (HitsAt); the store runs the same in its one pass
// for the words' machine.
class ScannerMatcher {
 public:
  explicit ScannerMatcher(std::string name);
  void Scan(std::string_view text, const ScannerHit& hit) const;
  const std::string& name() const { return name_; }

  // Sets out[i] (i < blocks) to the bits k of the bytes q[16 * i + k]
  // that may be the key byte of a hit, and or-s them into any[i] unless
  // any is null; reads q[0, 16 * blocks + 8). A superset of the key
  // bytes, where the bytes after the text read 0xFF.
  void Masks(const uint8_t* q, size_t blocks, uint16_t* out, uint16_t* any = nullptr) const;
  // The hits whose key byte is text[k], by ascending length: the exact
  // test of one byte.
  void HitsAt(std::string_view text, size_t k, const ScannerHit& hit) const;

 private:
  friend class FinderStore;  // runs the scanners in its own pass
  enum class Kind { kNone, kIpv4, kIpv6, kMac, kMobile, kHexSmall, kHexCapital, kDate };
  static constexpr uint32_t kFirstDate = 19000101;
  // The hits whose key bytes are the bytes at + k of `text` for the bits k
  // of `bits`, byte after byte, with any callable of ScannerHit's form.
  template <class Hit>
  void HitsInBlock(std::string_view text, size_t at, unsigned bits, const Hit& hit) const;
  // The listed date of eight digits from p[k], of a text of n bytes.
  template <class Hit>
  void DateAt(const uint8_t* p, size_t k, size_t n, const Hit& hit) const;
  // Whether the generator lists the date yyyymmdd.
  bool IsDate(uint32_t yyyymmdd) const;

  std::string name_;
  Kind kind_ = Kind::kNone;
  std::vector<uint64_t> dates_;  // bit yyyymmdd - kFirstDate: a listed date
};

// Mode "scanner": generated prefix lists, matched by ScannerMatcher rather
// than as words of the machine, so that a rule naming a scanner costs
// neither the hundreds of thousands of its patterns nor their registrations.
// A hit of a pattern carries the registrations of its generator's rules
// (twice for a pattern that the generator lists twice); their Word is empty.
class FinderScanner final : public Finder {
 public:
  // Never fails; Compile rejects names without a generator.
  kit::Error AddRule(const std::vector<std::string>& values, int64_t rule_id, bool in_value, ExtraRef extra) override;
  // Makes a matcher of every generator a rule names; registers no words.
  kit::Result<const WordRules*> Compile() override;
  std::string_view Mode() const override { return "scanner"; }
  std::unique_ptr<Finder> New() const override { return std::make_unique<FinderScanner>(); }

  // One named generator: its matcher and its registrations, once and, for
  // the patterns listed twice, twice.
  struct Use {
    std::unique_ptr<ScannerMatcher> matcher;
    std::vector<MatchRuleRef> once;
    std::vector<MatchRuleRef> twice;
  };
  // The uses of the last Compile.
  const std::vector<Use>& uses() const { return matchers_; }

 private:
  // Registrations with an empty word, by the generator name they asked for.
  std::map<std::string, std::vector<MatchRule>> scanner2rules_;
  std::vector<Use> matchers_;
  WordRules no_words_;
};

// Gives a generator's patterns.
using ScannerPatternGenerator = std::function<std::vector<std::string>()>;

// The process-wide registries, filled on first use and only read after.
// Finder prototypes by mode: "word" and "scanner".
const std::map<std::string, std::unique_ptr<Finder>, std::less<>>& FinderKinds();
// Generators by scanner name: "ipv4_prefix", "ipv6_prefix",
// "china_mobile_prefix", "mac_prefix", "yyyymmdd", "hex_small_prefix",
// "hex_capital_prefix".
const std::map<std::string, ScannerPatternGenerator, std::less<>>& ScannerGenerators();

// The calendar dates (yyyymmdd, local time zone) from 1 January 1900 up to
// `now`: from 08:00 local on 1 January 1900 in steps of exactly 24 hours, the
// local date of every moment before `now`. The "yyyymmdd" generator calls it
// with the current time.
std::vector<std::string> DatePatterns(kit::WallTime now);

class FinderStore {
 public:
  FinderStore();
  FinderStore(const FinderStore&) = delete;
  FinderStore& operator=(const FinderStore&) = delete;

  // The store's own finder of `mode`; error "anchor mode does not exist: %s".
  kit::Result<Finder*> GetFinder(std::string_view mode);

  // What every value of rule `rule_id` needs after the end of a hit of the
  // scanners it names, set before Compile. A scanner's hits are tested
  // only when each of its rules set one on either side; a hit is then
  // reported where, for one of them, what the rule needs on both sides
  // holds.
  void SetFollowing(int64_t rule_id, const Following& need) { followings_[rule_id] = need; }
  // The same before the start of such a hit, read leftwards.
  void SetPreceding(int64_t rule_id, const Following& need) { precedings_[rule_id] = need; }

  // Merges every finder's registrations and builds the machines; called once
  // after every rule was added. A failure leaves the store not compiled.
  kit::Error Compile();

  // Every hit of every word in `text`: the step-1 hits by ascending end
  // offset (at one end, shortest word first), then those of each step width
  // in ascending width, each by ascending end offset. Before a successful
  // Compile: error "this FinderStore has not been compiled".
  kit::Result<std::vector<Match>> SearchBytes(std::string_view text) const;
  kit::Result<std::vector<Match>> Search(std::string_view text) const { return SearchBytes(text); }
  // The same into `hits`, cleared first: a caller that keeps the vector
  // keeps its room for the next search.
  kit::Error SearchInto(std::string_view text, std::vector<Match>* hits) const;

  // The registrations whose extra conditions all hold for a hit at
  // [start, end) of `text`, in their order.
  static std::vector<const MatchRule*> FilterByExtra(std::string_view text, int64_t start, int64_t end,
                                                     std::span<const MatchRuleRef> rules);
  // Whether all extra conditions of `rule` hold for a hit at [start, end).
  static bool HoldsAt(std::string_view text, int64_t start, int64_t end, const MatchRule& rule);
  // Whether one extra condition holds for a hit at [start, end).
  static bool ValidateByExtra(std::string_view text, int64_t start, int64_t end, std::string_view key,
                              const brisa::Value& value);

  bool compiled() const { return compiled_; }
  const WordRules& word2rules() const { return word2rules_; }
  // The rules of every registration, each once and ascending: a hit's
  // entry names its rule by its index here.
  const std::vector<int64_t>& rule_ids() const { return rule_ids_; }

 private:
  // One list of registrations as hits carry it: their entries, which
  // every hit that keeps all of them shares, and whether any of them has a
  // condition to test at a hit.
  struct Shared {
    std::vector<HitRule> all;
    bool conditional = false;
  };
  // The entries of `rules`; rule_ids_ is made.
  Shared ShareOf(std::span<const MatchRuleRef> rules) const;

  // Appends the hits of the word that ends at `end` over [start, end).
  void AddHit(std::string_view text, int64_t start, int64_t end, std::string_view word, std::vector<Match>& hits) const;
  // The entries of `shared` whose conditions hold for a hit that starts
  // at `start`, in their order.
  static RuleRefs Keep(std::string_view text, int64_t start, const Shared& shared);
  // A hit of the one pass, a step-1 word's or a scanner's, kept as a span
  // until the merge makes it a hit. Its key orders it: its end, then its
  // length (a scanner's pattern is at most 8 bytes long), then for a
  // scanner's the index of its use (below 8); a word's has 0 there and
  // comes first at one span.
  struct Found {
    uint64_t key;
    size_t start;
    const Shared* shared;          // the entries of its word, or of its use once or twice
    const std::string_view* word;  // a word's spelling in the store; null for a scanner's
    uint64_t End() const { return key >> 11; }
  };
  static uint64_t KeyOf(uint64_t start, uint64_t end) { return end << 8 | std::min<uint64_t>(end - start, 255); }
  // One pass over `text` for the step-1 machine and every scanner: the
  // words' hits into `words` by ascending key, the scanners' into
  // `scanned` as they are found. A scanner's hit is found at its key byte,
  // at most eight bytes from its end, and the bytes of a block are tested
  // use by use, so none stands more than a few dozen places from its place
  // in the order of keys.
  void ScanStep1(std::string_view text, std::vector<Found>& words, std::vector<Found>& scanned) const;
  // Puts the scanners' hits in order and merges them with the words' into
  // `hits`, each made a hit once, in its place in the order of SearchInto.
  void MergeFound(std::string_view text, const std::vector<Found>& words, std::vector<Found>& scanned,
                  std::vector<Match>& hits) const;

  const FinderScanner* scanner_ = nullptr;  // one of finders_
  // The shared lists of each scanner use: once, and twice.
  std::vector<std::array<Shared, 2>> scanner_shared_;
  // What the bytes beside a hit must meet for one rule.
  struct Beside {
    Following after;
    Following before;
    bool before_first = false;  // before needs fewer offsets than after
    friend bool operator==(const Beside&, const Beside&) = default;
  };
  // Whether a hit at [start, end) of `text` meets one of `any`, or `any`
  // is empty.
  [[gnu::always_inline]] static bool MeetsOne(const std::vector<Beside>& any, std::string_view text, size_t start,
                                              size_t end) {
    if (any.empty()) return true;
    for (const Beside& need : any) {
      // The side with fewer offsets first: a hit that fails there costs
      // the fewest bytes read.
      if (need.before_first ? need.before.HoldsBefore(text, start) && need.after.Holds(text, end)
                            : need.after.Holds(text, end) && need.before.HoldsBefore(text, start))
        return true;
    }
    return false;
  }
  // By scanner use: what its rules need, each different one once; empty
  // when one of them needs nothing.
  std::vector<std::vector<Beside>> scanner_needs_;
  std::map<int64_t, Following> followings_;  // by rule, as set
  std::map<int64_t, Following> precedings_;  // by rule, as set

  // The entries of every word's registrations, by word (a view of
  // word2rules_'s key).
  std::unordered_map<std::string_view, Shared> word_shared_;
  // The step-1 machine reads letters in either case, so one of its terms
  // stands for every case variant of a word; a hit is kept only where the
  // text spells one of the step-1 words that fold to it. By term index.
  struct Spelling {
    std::string_view word;  // a key of word2rules_
    const Shared* shared;   // in word_shared_
  };
  std::vector<std::vector<Spelling>> spellings_;

  std::map<std::string, std::unique_ptr<Finder>, std::less<>> finders_;
  WordRules word2rules_;
  std::vector<int64_t> rule_ids_;
  std::unique_ptr<ahocorasick::Machine> acm_;
  std::map<int, ahocorasick::Machine> acmsteps_;
  bool compiled_ = false;
};

// A new, empty store with one fresh finder of each registered kind.
kit::Result<std::unique_ptr<FinderStore>> NewFinderStore();

}  // namespace anchor
