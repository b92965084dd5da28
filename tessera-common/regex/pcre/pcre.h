// Thin owner of one PCRE 8 compiled pattern and its study data.
//
// regex::pcre::Regex wraps the C library's calls one to one and turns their
// failures into kit::Error values; the operations the rest of the agent uses
// (global-match scans, replacement, group names) live one level up in
// regex::Regex.
//
// Ownership: a Regex owns the compiled code and the study data (JIT code
// included) and frees each exactly once, in Close() or in the destructor. It
// is move-only.
//
// Thread safety: after Compile, Study and SetExecLimits have run, the const
// methods may be called from many threads at once. Exec gives the JIT code a
// stack that belongs to the calling thread, so concurrent matches never share
// one. Study, SetExecLimits and Close must not run concurrently with anything
// else on the same Regex.
//
// The namespace is nested in `regex` because the C library already owns the
// global name `pcre` (its compiled-pattern type); inside this namespace the C
// type is spelled `::pcre`.
#pragma once

#include <pcre.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"

namespace regex::pcre {

// One named group of a pattern: its name and its group number.
struct CaptureInfo {
  std::string Name;
  int Index = 0;

  friend bool operator==(const CaptureInfo&, const CaptureInfo&) = default;
};

class Regex {
 public:
  // A Regex without a pattern: Exec answers PCRE_ERROR_NULL and the
  // information calls fail with that code.
  Regex() = default;
  // Takes ownership of code made by pcre_compile.
  explicit Regex(::pcre* re) : re_(re) {}
  ~Regex();

  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Studies the pattern (flags such as PCRE_STUDY_JIT_COMPILE) and keeps the
  // study data. Fails with "PCRE study error: already studied" when study
  // data exists, or with PCRE's message.
  kit::Error Study(int flags);

  // Bounds every later Exec: at most `match_limit` internal match steps and,
  // for the interpreter (used when JIT code cannot serve a call, e.g. for an
  // anchored retry), at most `recursion_limit` nested calls, so a hostile
  // pattern ends with PCRE_ERROR_MATCHLIMIT or PCRE_ERROR_RECURSIONLIMIT
  // instead of burning CPU or overflowing the thread's stack. Also hands the
  // JIT code a per-thread stack larger than PCRE's 32 KiB default. Call after
  // Study, before sharing the Regex between threads.
  void SetExecLimits(unsigned long match_limit, unsigned long recursion_limit);

  // PCRE's exec over the bytes of `subject` (zero bytes allowed) from byte
  // offset `start`. `ovector` receives (start, end) pairs; its size is passed
  // as the vector size, and an empty span passes no vector. Answers PCRE's
  // result unchanged: the number of filled pairs, 0 when the vector was too
  // small, PCRE_ERROR_NOMATCH, or another negative error code. A subject
  // longer than PCRE can address answers PCRE_ERROR_BADLENGTH.
  int Exec(std::string_view subject, int start, int options, std::span<int> ovector) const;

  // The number of the named group; -1 without error when the pattern has no
  // group of that name.
  kit::Result<int> GetStringNumber(std::string_view name) const;

  // The number of capturing groups.
  kit::Result<int> CaptureCount() const;

  // The pattern's named groups in name-table order.
  kit::Result<std::vector<CaptureInfo>> CaptureInfos() const;

  // Frees the compiled code and the study data; later calls do nothing.
  void Close();

  bool closed() const { return re_ == nullptr; }

 private:
  // The extra block handed to pcre_exec: the study data when there is some,
  // otherwise the block holding only the limits (or none).
  const pcre_extra* ExtraForExec() const;

  ::pcre* re_ = nullptr;
  pcre_extra* extra_ = nullptr;
  // Limits for a pattern whose study produced no data; flags 0 until
  // SetExecLimits runs.
  pcre_extra limits_only_{};
};

// Compiles `pattern` with `options` and PCRE's default character tables.
// Fails with "PCRE compile error: %s at offset: %d". A pattern holding a NUL
// byte is refused with that error form (PCRE reads the pattern as a C string
// and would silently drop everything after the NUL).
kit::Result<Regex> Compile(std::string_view pattern, int options);

}  // namespace regex::pcre
