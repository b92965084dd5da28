// Compiled user patterns.
//
// Every regular expression that reaches the agent from rules or configuration
// is compiled here: PCRE 8 in UTF-8 mode, studied with the JIT compiler, with
// bounded match effort (see pcre::Regex::SetExecLimits).
//
// All offsets handed out are byte offsets into the subject.
//
// Global-match scans follow PCRE's own demonstration program: after an empty
// match the next attempt must be non-empty and anchored at the same place; if
// that fails the scan steps one UTF-8 character on. Two flavours differ at
// the end of the subject:
//  - the capture scan (FindAllCapturedSubstring*, FindAllMatchedIndex) stops
//    right after a first match that reaches the end of the subject;
//  - the list scan (FindAllString*, ReplaceAll*) tries once more from the end
//    and may record an empty match there ("a*" on "aaa" gives [0,3] and
//    [3,3]).
//
// Execution errors (limits, invalid UTF-8, ...) are answered as
// "PCRE exec error: %d" and are always counted; see exec_error.h.
//
// Offset vectors: arrays of 32-bit integers that PCRE fills with (start, end)
// pairs, whole match first; (-1, -1) marks a group that took no part. The
// operations that make their own vector use kTemporaryIndicesSize integers;
// hot paths make one with NewTemporaryIndices and pass it to the *WithBuffer
// and FindAllMatchedIndex calls. A vector and an output list are scratch
// state of one thread at a time.
//
// Thread safety: a Regex is immutable after Compile; its const methods may run
// on many threads at once (each with its own vector and outputs). Copies share
// the compiled code. Close frees the code for every copy and must not run
// while any copy is matching.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"
#include "regex/exec_error.h"
#include "regex/pcre/pcre.h"

namespace regex {

// Room for the whole match and 2001 groups (PCRE uses the last third of the
// vector as work space).
inline constexpr size_t kTemporaryIndicesSize = 6 * 1000 + 6;

// Effort bounds applied to every compiled pattern. The match limit caps the
// steps of one exec call (catastrophic backtracking ends with an error in
// milliseconds instead of pinning a core); the recursion limit keeps the
// interpreter's recursion (about half a KiB of machine stack per level) well
// inside a thread's stack.
inline constexpr unsigned long kMatchLimit = 1'000'000;
inline constexpr unsigned long kMatchLimitRecursion = 5'000;

// A new offset vector of kTemporaryIndicesSize zeros.
std::vector<int> NewTemporaryIndices();

class Regex {
 public:
  // Replacement callback: the matched text in, its replacement out.
  using ReplaceFunc = std::function<kit::Result<std::string>(std::string_view)>;

  // A Regex with no pattern: every match answers an execution error.
  Regex() = default;

  Regex(const Regex&) = default;
  Regex& operator=(const Regex&) = default;
  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;

  // Frees the compiled code (shared by all copies). Later matches answer
  // "PCRE exec error: -2".
  kit::Error Close();

  // The source pattern.
  const std::string& String() const { return pattern_; }

  // Whether the pattern matches anywhere in `subject`. An execution error
  // answers false (it is still counted and reported to the hook).
  bool MatchString(std::string_view subject) const;
  // As MatchString, but an execution error comes back as the error.
  kit::Result<bool> MatchStringWithError(std::string_view subject) const;

  // Capture scan: for every match, the texts of groups 1 to the highest group
  // that took part (not the whole match); an empty text for a group that took
  // no part. Empty when nothing matches.
  kit::Result<std::vector<std::string>> FindAllCapturedSubstring(std::string_view subject) const;
  // As FindAllCapturedSubstring with the caller's offset vector, appending to
  // `out`. On error `out` keeps what was appended before the error.
  kit::Error FindAllCapturedSubstringWithBuffer(std::string_view subject, std::vector<int>& indices,
                                                std::vector<std::string>& out) const;
  // As above, the texts as views into `subject` (nothing is copied); they
  // live as long as the subject's bytes.
  kit::Error FindAllCapturedSubstringWithBuffer(std::string_view subject, std::vector<int>& indices,
                                                std::vector<std::string_view>& out) const;
  // Capture scan appending the start and end of every whole match to `out`.
  // On error `out` keeps what was appended before the error.
  kit::Error FindAllMatchedIndex(std::string_view subject, std::vector<int>& indices, std::vector<int>& out) const;

  // List scan: [start, end] of every match.
  kit::Result<std::vector<std::array<int, 2>>> FindAllStringIndex(std::string_view subject) const;
  // List scan: per match, the whole match then groups 1 to the highest group
  // that took part (empty text for a group that took no part).
  kit::Result<std::vector<std::vector<std::string>>> FindAllStringSubmatch(std::string_view subject) const;

  // Every list-scan match replaced by `replacement`, taken literally ("$1"
  // stays "$1").
  kit::Result<std::string> ReplaceAllString(std::string_view subject, std::string_view replacement) const;
  // Every list-scan match replaced by fn(match); an error of fn ends the call
  // with that error.
  kit::Result<std::string> ReplaceAllStringFunc(std::string_view subject, const ReplaceFunc& fn) const;

  // The number of capturing groups.
  kit::Result<int> NumSubexp() const;
  // NumSubexp() + 1 names, index 0 (the whole match) and unnamed groups empty.
  kit::Result<std::vector<std::string>> SubexpNames() const;
  // The number of the named group; -1 without error for an unknown name.
  kit::Result<int> SubexpIndex(std::string_view name) const;

 private:
  friend kit::Result<Regex> Compile(std::string_view pattern);

  Regex(std::shared_ptr<pcre::Regex> code, std::string pattern)
      : code_(std::move(code)), pattern_(std::move(pattern)) {}

  const pcre::Regex& code() const;
  // pcre::Regex::Exec that counts and reports execution errors; sets *err
  // for a result below PCRE_ERROR_NOMATCH.
  int Exec(std::string_view subject, int start, int options, std::span<int> indices, kit::Error* err) const;

  template <class Record>
  kit::Error Scan(std::string_view subject, std::span<int> v, bool capture_scan, Record&& record) const;
  // The capture scan into texts or views (FindAllCapturedSubstringWithBuffer).
  template <class Text>
  kit::Error CaptureScan(std::string_view subject, std::vector<int>& indices, std::vector<Text>& out) const;
  kit::Error ListScan(std::string_view subject, std::vector<std::array<int, 2>>* spans,
                      std::vector<std::vector<std::string>>* texts) const;

  std::shared_ptr<pcre::Regex> code_;
  std::string pattern_;
};

// Compiles a user pattern (UTF-8 mode, JIT-studied, bounded effort).
kit::Result<Regex> Compile(std::string_view pattern);

// Compile for a pattern built into the program: a compile error is a
// programming error and ends the process with that error.
Regex MustCompile(std::string_view pattern);

}  // namespace regex
