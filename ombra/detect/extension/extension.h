// Extenders: the links of a detection rule's chains, each growing a
// candidate value away from a position of the examined text. A forward
// extender covers bytes from the position onward, a backward one bytes
// before it. NewExtender picks the kind by mode from a registry filled once
// on first use:
//   "literal"         the first value (in list order) standing at the position
//   "escaped_string"  the rest of a quoted string, escapes honoured
//   "boundary"        a delimiter pattern next to the position, or the text's end
//   "character_set"   a run of allowed bytes and multi-byte units
//   "regexp"          a pattern anchored at the position (RE2's answer, found
//                     on the lazy byte automata; or forward, when asked, the
//                     earliest match end)
//
// Every link reads at most its window: max_length bytes from the position
// (one more for "escaped_string"). Lengths are in bytes. Extenders never
// change once built: Extend may run from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.h"
#include "ombra/internal/fastregexp/fastregexp.h"
#include "ombra/internal/util/re2.h"
#include "ombra/io/profile.h"

namespace extension {

class Extender;
using ExtenderPtr = std::shared_ptr<const Extender>;
class PatternStore;
struct ClassSequences;
struct FramedRun;

// The direction of a backward extender; any other value means forward.
inline constexpr int kBackward = -1;
inline constexpr int kForward = 1;

// What a link answers: whether it succeeds, and the position it reaches
// (after the covered bytes forward, at their start backward).
struct Extent {
  bool ok = false;
  int64_t pos = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// A set of byte values, one table entry a byte, so that a test is one load.
class ByteSet {
 public:
  void Add(uint8_t b) { has_[b] = 1; }
  void AddAll(const ByteSet& other) {
    for (size_t b = 0; b < 256; ++b) has_[b] |= other.has_[b];
  }
  bool Has(uint8_t b) const { return has_[b] != 0; }
  friend bool operator==(const ByteSet&, const ByteSet&) = default;
  // How many bytes of `s` from its start (Back: back from its end) are
  // members, read eight at a time while a block holds members only.
  size_t Span(std::string_view s) const {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t k = 0;
    while (k + 8 <= s.size() && AllIn(p + k)) k += 8;
    while (k < s.size() && has_[p[k]] != 0) ++k;
    return k;
  }
  size_t SpanBack(std::string_view s) const {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t k = 0;
    while (k + 8 <= n && AllIn(p + n - k - 8)) k += 8;
    while (k < n && has_[p[n - 1 - k]] != 0) ++k;
    return k;
  }

 private:
  // Whether the eight bytes from p are members.
  bool AllIn(const uint8_t* p) const {
    return (has_[p[0]] & has_[p[1]] & has_[p[2]] & has_[p[3]] & has_[p[4]] & has_[p[5]] & has_[p[6]] & has_[p[7]]) != 0;
  }
  std::array<uint8_t, 256> has_{};
};

class Extender {
 public:
  virtual ~Extender() = default;
  // Grows from position `pos` of `text`. A position outside the text gives
  // {false, pos}.
  virtual Extent Extend(std::string_view text, int64_t pos) const = 0;
  // Whether the covered bytes belong to the value.
  virtual bool InValue() const = 0;
  // The kind's registry name.
  virtual std::string Mode() const = 0;
  // What every stretch the link accepts holds next to the position, read
  // away from it: entry k holds the bytes that may stand k bytes from the
  // position, at pos + k forward and at pos - 1 - k backward. Empty when
  // the kind cannot tell, or for a link that may succeed without covering
  // a byte. Set by the kinds that read fixed bytes: "regexp",
  // "character_set" made of single bytes, and "boundary" with a one-byte
  // window.
  const std::vector<ByteSet>& Leading() const { return leading_; }
  // Whether every stretch the link accepts is exactly Leading().size()
  // bytes long, so that the link after it starts that far away.
  bool LeadingExact() const { return leading_exact_; }
  // A new extender of the same kind. `extra` may be null; a key missing from
  // it, or holding a value of another type, leaves the default. `patterns`,
  // when not null, holds the patterns of the links made before it that this
  // one may share.
  virtual kit::Result<ExtenderPtr> New(int direction, const std::vector<std::string>& values, int64_t min_len,
                                       int64_t max_len, bool in_value, const io::Extra* extra,
                                       PatternStore* patterns) const = 0;

  // The most offsets Leading lists.
  static constexpr size_t kMaxLeading = 16;

 protected:
  std::vector<ByteSet> leading_;
  bool leading_exact_ = false;
};

// The extender of kind `mode`; an unknown mode gives
// "extender (mode=<mode>) does not exist". Links made with one store share
// the compiled patterns they have in common.
kit::Result<ExtenderPtr> NewExtender(std::string_view mode, int direction, const std::vector<std::string>& values,
                                     int64_t min_len, int64_t max_len, bool in_value, const io::Extra* extra,
                                     PatternStore* patterns = nullptr);

// The compiled patterns of the "regexp" links that one detector makes, each
// pattern text compiled once: links of several rules that hold the same
// pattern (whatever their direction and lengths) share its automata, and
// with them the states their walks add. Links keep what they share alive,
// so the store may go once they are made. For one thread at a time.
class PatternStore {
 public:
  struct Forms;
  PatternStore();
  ~PatternStore();
  PatternStore(const PatternStore&) = delete;
  PatternStore& operator=(const PatternStore&) = delete;

  // The forms of the pattern text `joined` (the link's values joined with
  // "|"), compiled on its first use; a pattern that does not compile gives
  // its error and is not kept.
  kit::Result<std::shared_ptr<const Forms>> Get(const std::string& joined);
  // How many pattern texts it holds.
  size_t size() const { return forms_.size(); }

 private:
  std::map<std::string, std::shared_ptr<const Forms>, std::less<>> forms_;
};

// What every kind keeps from New.
struct Link {
  int direction = kForward;
  int64_t min_len = 0;
  int64_t max_len = 0;
  bool in_value = false;

  bool backward() const { return direction == kBackward; }
  // minLen <= covered <= maxLen.
  bool LengthOK(int64_t covered) const { return min_len <= covered && covered <= max_len; }
};

// "literal": the first value that fits the window and stands at the
// position wins, not the longest; an empty value always succeeds.
class ExtenderLiteral final : public Extender {
 public:
  ExtenderLiteral() = default;
  ExtenderLiteral(Link link, std::vector<std::string> values) : link_(link), values_(std::move(values)) {}
  Extent Extend(std::string_view text, int64_t pos) const override;
  bool InValue() const override { return link_.in_value; }
  std::string Mode() const override { return "literal"; }
  kit::Result<ExtenderPtr> New(int direction, const std::vector<std::string>& values, int64_t min_len, int64_t max_len,
                               bool in_value, const io::Extra* extra, PatternStore* patterns) const override;

 private:
  Link link_;
  std::vector<std::string> values_;
};

// "escaped_string": forward, the rest of a string whose opening wrap byte
// stands just before the position, up to its closing wrap byte (the content
// holds at most max_length bytes; an odd run of escape bytes before a wrap
// byte escapes it); backward, from a closing wrap byte at the position to
// just after its opening one. Extra "escape_character" and
// "wrapping_character" (texts; their first byte counts, an empty text keeps
// the default) replace the backslash and the double quote. Lengths are not
// checked beyond the window. A string whose last content bytes are an even
// run of escape bytes ends at its wrap byte, the run included.
class ExtenderEscapedString final : public Extender {
 public:
  ExtenderEscapedString() = default;
  ExtenderEscapedString(Link link, char escape, char wrap) : link_(link), escape_(escape), wrap_(wrap) {}
  Extent Extend(std::string_view text, int64_t pos) const override;
  bool InValue() const override { return link_.in_value; }
  std::string Mode() const override { return "escaped_string"; }
  kit::Result<ExtenderPtr> New(int direction, const std::vector<std::string>& values, int64_t min_len, int64_t max_len,
                               bool in_value, const io::Extra* extra, PatternStore* patterns) const override;

 private:
  Link link_;
  char escape_ = '\\';
  char wrap_ = '"';
};

// "boundary": the values, joined with "|", match right after (forward) or
// right before (backward) the position within the window; the text's end
// (forward) or start (backward) always counts as a boundary. A byte that is
// not part of a whole UTF-8 character inside the window reads as U+FFFD,
// so a negated class such as [^0-9a-zA-Z] holds before the one-byte window
// that cuts a Chinese comma in half. A negative max_length makes the window
// empty.
class ExtenderBoundary final : public Extender {
 public:
  ExtenderBoundary() = default;
  ExtenderBoundary(Link link, std::vector<std::string> values, ombrautil::RE2Ptr fwd, ombrautil::RE2Ptr bwd);
  Extent Extend(std::string_view text, int64_t pos) const override {
    return link_.max_len == 1 ? ExtendOneByte(text, pos) : ExtendWindow(text, pos);
  }
  bool InValue() const override { return link_.in_value; }
  std::string Mode() const override { return "boundary"; }
  kit::Result<ExtenderPtr> New(int direction, const std::vector<std::string>& values, int64_t min_len, int64_t max_len,
                               bool in_value, const io::Extra* extra, PatternStore* patterns) const override;
  // Whether the window is one byte: Extend then reads one table entry.
  bool OneByte() const { return link_.max_len == 1; }

 private:
  Extent ExtendOneByte(std::string_view text, int64_t pos) const {
    const auto n = static_cast<int64_t>(text.size());
    if (pos < 0 || pos > n) return {false, pos};
    if (link_.backward() ? pos == 0 : pos == n) return {true, pos};
    const auto b = static_cast<uint8_t>(text[static_cast<size_t>(link_.backward() ? pos - 1 : pos)]);
    const int64_t covered = one_byte_[b];
    return {link_.LengthOK(covered), link_.backward() ? pos - covered : pos + covered};
  }
  Extent ExtendWindow(std::string_view text, int64_t pos) const;

  Link link_;
  std::vector<std::string> values_;
  ombrautil::RE2Ptr fwd_re_;
  ombrautil::RE2Ptr bwd_re_;
  // For a window of one byte (max_length 1, the common delimiter test),
  // the bytes covered beside each byte value, looked up instead of matched.
  std::array<int8_t, 256> one_byte_{};
};

// "character_set": a run of single bytes and multi-byte units. A value
// "&unit&" (at least three bytes) names one unit; "$name" a macro
// ("$alphabets", "$numbers", "$kvconnection"; an unknown name adds
// nothing); any other value adds its UTF-8 characters, up to the first
// invalid byte or U+FFFD. Each step takes the longest unit that fits; the
// run never backtracks. A forward run of a set made with "$kvconnection"
// gives back the letters s, S and u it ends in: they stand between a key
// word and its connector ("passwords=", "user's:"), not before the value,
// which may begin with them ("password=secret").
class ExtenderCharacterSet final : public Extender {
 public:
  ExtenderCharacterSet() = default;
  Extent Extend(std::string_view text, int64_t pos) const override;
  bool InValue() const override { return link_.in_value; }
  std::string Mode() const override { return "character_set"; }
  kit::Result<ExtenderPtr> New(int direction, const std::vector<std::string>& values, int64_t min_len, int64_t max_len,
                               bool in_value, const io::Extra* extra, PatternStore* patterns) const override;

 private:
  void AddUnit(std::string_view unit);

  Link link_;
  std::vector<std::string> values_;
  std::array<std::vector<std::string>, 256> forward_set_;   // units by their first byte
  std::array<std::vector<std::string>, 256> backward_set_;  // units by their last byte
  ByteSet unit_first_;                                      // bytes that some unit begins with
  ByteSet unit_last_;                                       // bytes that some unit ends in
  ByteSet single_set_;
  ByteSet give_back_;   // bytes a forward run does not end in
  bool units_ = false;  // whether a unit has more than one byte
};

// "regexp": the values, joined with "|", anchored at the position. Forward,
// the leftmost-first match of RE2, or with extra "use_fast_regexp_engine"
// (the boolean true) the lazy byte automaton's earliest match end; backward
// RE2's match that ends at the position. RE2's answers come from anchored
// lazy automata (forward the first match by priority, backward the longest
// read backward), and from RE2 itself where the pattern holds an assertion
// they do not read or the walk meets a byte above 0x7F that the pattern may
// match. A pattern that is one class repeated greedily (a run such as
// [^\s;]{30,128} or [\x{4E00}-\x{9FFF}:=\s]+) is read character by
// character, the repetition counting characters; a byte that is not part of
// a whole UTF-8 character in the window hands the run to the automata and
// RE2. A pattern whose matches all have one length of ASCII bytes, the
// union of a few sequences of byte classes (\d{3}[0-9Xx], a MAC address),
// is read against a table of those classes, offset by offset; one that is a
// run of one ASCII class between two such sequences ([0-9][0-9 -]*[0-9])
// spans the run on the class's table and gives back from its end until the
// sequence after it holds. With a minimum of 0 a link that finds nothing
// succeeds with length 0.
class ExtenderRegexp final : public Extender {
 public:
  ExtenderRegexp() = default;
  Extent Extend(std::string_view text, int64_t pos) const override;
  bool InValue() const override { return link_.in_value; }
  std::string Mode() const override { return "regexp"; }
  kit::Result<ExtenderPtr> New(int direction, const std::vector<std::string>& values, int64_t min_len, int64_t max_len,
                               bool in_value, const io::Extra* extra, PatternStore* patterns) const override;

  // Leading follows only ASCII bytes, so its list ends before the first
  // place that may hold another character or a stretch of any length; it
  // is exact where the pattern matches one length only. Empty for a link
  // that may succeed without covering a byte (a minimum of 0), or a
  // forward one that asks for the earliest match end.

 private:
  Link link_;
  std::vector<std::string> values_;
  std::shared_ptr<const ClassSequences> sequences_;  // null: the automata answer
  std::shared_ptr<const FramedRun> framed_;          // null: the automata answer
  std::shared_ptr<const fastregexp::Regexp> fwd_fast_re_;
  std::shared_ptr<const fastregexp::Regexp> fwd_first_;    // null: RE2 answers
  std::shared_ptr<const fastregexp::Regexp> bwd_longest_;  // null: RE2 answers
  ombrautil::RE2Ptr fwd_re_;
  ombrautil::RE2Ptr bwd_re_;
  bool use_fast_re_ = false;
  // A pattern of one class repeated greedily: the class's ASCII members
  // and the repetition's bounds (run_max_ -1: unbounded).
  struct ClassRun {
    ByteSet ascii;
    std::vector<std::pair<char32_t, char32_t>> wide;  // the ranges above 0x7F, in order
    int64_t min = 0;
    int64_t max = -1;
    bool Has(char32_t r) const;
  };
  std::optional<ClassRun> run_;
  // The bytes the run covers from the window's start (backward: back from
  // its end), 0 when it is shorter than the repetition's minimum, or -1
  // when it meets a byte that is not part of a whole UTF-8 character.
  int64_t RunLength(std::string_view window) const;
  // How Extend reads a window: as the class run, the sequences or the
  // framed run, or by walking the automata (and RE2) in Walk, kept out of
  // line so that the other reads stay short.
  enum class Read : uint8_t { kRun, kSequences, kFramed, kWalk };
  Read read_ = Read::kWalk;
  // For kWalk: the bytes a match may begin with in reading order (a
  // superset), when some bytes cannot.
  std::optional<ByteSet> gate_;
  [[gnu::noinline]] Extent Walk(std::string_view window, int64_t pos) const;
};

}  // namespace extension
