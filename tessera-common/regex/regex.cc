#include "regex/regex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "kit/fatal.h"

namespace regex {

namespace {

constexpr int kRetryOptions = PCRE_NOTEMPTY_ATSTART | PCRE_ANCHORED;

kit::Error RoomError() {
  return kit::Error::New("PCRE exec error: there is not enough room for all captured substrings");
}

// The text of the exception being handled, for the "<op> panic: %v" errors.
std::string CurrentFault() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset of the character after the one at `pos`.
int NextCharOffset(std::string_view subject, int pos) {
  size_t next = static_cast<size_t>(pos) + 1;
  while (next < subject.size() && IsContinuationByte(subject[next])) ++next;
  return static_cast<int>(next);
}

[[noreturn, gnu::cold, gnu::noinline]] void ThrowOutside(std::string_view subject, int start, int end) {
  throw std::out_of_range(fmt::format("offsets [{}, {}] outside the subject of {} bytes", start, end, subject.size()));
}

// The text of one (start, end) pair; empty for a group that took no part.
// Offsets outside the subject are a fault, not a reason to read past it.
inline std::string_view Slice(std::string_view subject, int start, int end) {
  if (start == -1 && end == -1) return {};
  if (start < 0 || end < start || static_cast<size_t>(end) > subject.size()) ThrowOutside(subject, start, end);
  return {subject.data() + start, static_cast<size_t>(end - start)};
}

}  // namespace

std::vector<int> NewTemporaryIndices() { return std::vector<int>(kTemporaryIndicesSize, 0); }

kit::Result<Regex> Compile(std::string_view pattern) {
  try {
    auto compiled = pcre::Compile(pattern, PCRE_UTF8);
    if (!compiled) return compiled.error();
    auto code = std::make_shared<pcre::Regex>(std::move(*compiled));
    // On failure `code` frees the compiled pattern when it goes out of scope.
    if (kit::Error err = code->Study(PCRE_STUDY_JIT_COMPILE)) return err;
    code->SetExecLimits(kMatchLimit, kMatchLimitRecursion);
    return Regex(std::move(code), std::string(pattern));
  } catch (...) {
    return kit::Errorf("Compile panic: {}", CurrentFault());
  }
}

Regex MustCompile(std::string_view pattern) {
  auto compiled = Compile(pattern);
  if (!compiled) {
    kit::Fatal(fmt::format("regex: compile built-in pattern \"{}\" fail: {}", pattern, compiled.error()));
  }
  return std::move(*compiled);
}

kit::Error Regex::Close() {
  try {
    if (code_) code_->Close();
    return {};
  } catch (...) {
    return kit::Errorf("Close panic: {}", CurrentFault());
  }
}

const pcre::Regex& Regex::code() const {
  static const pcre::Regex kNoPattern;
  return code_ ? *code_ : kNoPattern;
}

int Regex::Exec(std::string_view subject, int start, int options, std::span<int> indices, kit::Error* err) const {
  int rc = code().Exec(subject, start, options, indices);
  if (rc < PCRE_ERROR_NOMATCH) *err = internal::NoteExecError(pattern_, rc);
  return rc;
}

bool Regex::MatchString(std::string_view subject) const {
  auto matched = MatchStringWithError(subject);
  return matched.ok() && *matched;
}

kit::Result<bool> Regex::MatchStringWithError(std::string_view subject) const {
  try {
    kit::Error err;
    // No vector: PCRE answers 0 for a match, having nowhere to put offsets.
    int rc = Exec(subject, 0, 0, {}, &err);
    if (rc >= 0) return true;
    if (rc == PCRE_ERROR_NOMATCH) return false;
    return err;
  } catch (...) {
    return kit::Errorf("matchString panic: {}", CurrentFault());
  }
}

// The global-match scan. `record(n)` is called for each match with the number
// of filled pairs in `v`. With `capture_scan` the scan ends after a first
// match that reaches the end of the subject.
template <class Record>
kit::Error Regex::Scan(std::string_view subject, std::span<int> v, bool capture_scan, Record&& record) const {
  const int64_t length = static_cast<int64_t>(subject.size());
  kit::Error err;

  int rc = Exec(subject, 0, 0, v, &err);
  if (rc == PCRE_ERROR_NOMATCH) return {};
  if (rc < 0) return err;
  if (rc == 0) return RoomError();
  if (v[0] > v[1]) return kit::Error::New("PCRE exec error: \\K set the match start after its end");
  record(rc);
  if (capture_scan && v[1] >= length) return {};

  // Kept apart from `v`: PCRE does not promise to leave the vector alone
  // when an attempt fails.
  int prev_start = v[0];
  int prev_end = v[1];
  int recorded_start = v[0];
  int recorded_end = v[1];
  for (;;) {
    int start = prev_end;
    int options = 0;
    if (prev_start == prev_end) {
      if (prev_start == length) break;
      // After an empty match look only for a non-empty one right there.
      options = kRetryOptions;
    }
    // The first call validated the whole subject; checking it again on every
    // attempt would make a scan quadratic in the subject's length. The check
    // is kept for a start inside a character (possible after \C) so PCRE
    // reports it instead of reading a broken sequence.
    if (start == length || !IsContinuationByte(subject[static_cast<size_t>(start)])) {
      options |= PCRE_NO_UTF8_CHECK;
    }
    rc = Exec(subject, start, options, v, &err);
    if (rc == PCRE_ERROR_NOMATCH) {
      if ((options & PCRE_ANCHORED) == 0) break;
      // No non-empty match at the empty match's place: search on from the
      // next character (prev_start stays, so the next attempt is ordinary).
      prev_end = NextCharOffset(subject, start);
      continue;
    }
    if (rc < 0) return err;
    if (rc == 0) return RoomError();
    if (v[0] > v[1]) return kit::Error::New("PCRE exec error: \\K set the match start after its end");
    // \K in a lookbehind can give a non-empty match that ends where the
    // attempt began; searching from its end again would find it forever, so
    // step one character on, and don't record the same span twice.
    bool stalled = v[0] != v[1] && v[1] <= start;
    if (!stalled || v[0] != recorded_start || v[1] != recorded_end) {
      record(rc);
      recorded_start = v[0];
      recorded_end = v[1];
    }
    prev_start = v[0];
    prev_end = v[1];
    if (stalled) {
      if (start >= length) break;
      prev_end = NextCharOffset(subject, start);
    }
  }
  return {};
}

kit::Result<std::vector<std::string>> Regex::FindAllCapturedSubstring(std::string_view subject) const {
  std::vector<int> indices = NewTemporaryIndices();
  std::vector<std::string> out;
  if (kit::Error err = FindAllCapturedSubstringWithBuffer(subject, indices, out)) return err;
  return out;
}

template <class Text>
kit::Error Regex::CaptureScan(std::string_view subject, std::vector<int>& indices, std::vector<Text>& out) const {
  try {
    return Scan(subject, indices, /*capture_scan=*/true, [&](int n) {
      // Held here, not read through the captures again after each store.
      const std::string_view text = subject;
      const int* const v = indices.data();
      for (int i = 1; i < n; ++i) out.emplace_back(Slice(text, v[2 * i], v[2 * i + 1]));
    });
  } catch (...) {
    return kit::Errorf("FindAllCapturedSubstringWithBuffer panic: {}", CurrentFault());
  }
}

kit::Error Regex::FindAllCapturedSubstringWithBuffer(std::string_view subject, std::vector<int>& indices,
                                                     std::vector<std::string>& out) const {
  return CaptureScan(subject, indices, out);
}

kit::Error Regex::FindAllCapturedSubstringWithBuffer(std::string_view subject, std::vector<int>& indices,
                                                     std::vector<std::string_view>& out) const {
  return CaptureScan(subject, indices, out);
}

kit::Error Regex::FindAllMatchedIndex(std::string_view subject, std::vector<int>& indices,
                                      std::vector<int>& out) const {
  try {
    return Scan(subject, indices, /*capture_scan=*/true, [&](int /*n*/) {
      out.push_back(indices[0]);
      out.push_back(indices[1]);
    });
  } catch (...) {
    return kit::Errorf("FindAllMatchedIndex panic: {}", CurrentFault());
  }
}

kit::Error Regex::ListScan(std::string_view subject, std::vector<std::array<int, 2>>* spans,
                           std::vector<std::vector<std::string>>* texts) const {
  std::vector<int> v = NewTemporaryIndices();
  return Scan(subject, v, /*capture_scan=*/false, [&](int n) {
    if (spans != nullptr) {
      Slice(subject, v[0], v[1]);  // rejects offsets outside the subject
      spans->push_back({v[0], v[1]});
    }
    if (texts != nullptr) {
      std::vector<std::string> groups;
      groups.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) groups.emplace_back(Slice(subject, v[2 * i], v[2 * i + 1]));
      texts->push_back(std::move(groups));
    }
  });
}

kit::Result<std::vector<std::array<int, 2>>> Regex::FindAllStringIndex(std::string_view subject) const {
  try {
    std::vector<std::array<int, 2>> spans;
    if (kit::Error err = ListScan(subject, &spans, nullptr)) return err;
    return spans;
  } catch (...) {
    return kit::Errorf("findAllStdlib panic: {}", CurrentFault());
  }
}

kit::Result<std::vector<std::vector<std::string>>> Regex::FindAllStringSubmatch(std::string_view subject) const {
  try {
    std::vector<std::vector<std::string>> texts;
    if (kit::Error err = ListScan(subject, nullptr, &texts)) return err;
    return texts;
  } catch (...) {
    return kit::Errorf("findAllStdlib panic: {}", CurrentFault());
  }
}

kit::Result<std::string> Regex::ReplaceAllString(std::string_view subject, std::string_view replacement) const {
  std::string repl(replacement);
  return ReplaceAllStringFunc(subject, [&repl](std::string_view) -> kit::Result<std::string> { return repl; });
}

kit::Result<std::string> Regex::ReplaceAllStringFunc(std::string_view subject, const ReplaceFunc& fn) const {
  try {
    std::vector<std::array<int, 2>> spans;
    if (kit::Error err = ListScan(subject, &spans, nullptr)) return err;
    std::string out;
    out.reserve(subject.size());
    size_t last = 0;
    for (const auto& span : spans) {
      size_t start = static_cast<size_t>(span[0]);
      // A match starting before the previous one's end (\K in a lookbehind)
      // contributes no copy of the bytes in between.
      if (start > last) out.append(subject.substr(last, start - last));
      kit::Result<std::string> piece = fn(Slice(subject, span[0], span[1]));
      if (!piece) return piece.error();
      out.append(*piece);
      last = std::max(last, static_cast<size_t>(span[1]));
    }
    out.append(subject.substr(last));
    return out;
  } catch (...) {
    return kit::Errorf("replaceAllStdlib panic: {}", CurrentFault());
  }
}

kit::Result<int> Regex::NumSubexp() const {
  try {
    return code().CaptureCount();
  } catch (...) {
    return kit::Errorf("NumSubexp panic: {}", CurrentFault());
  }
}

kit::Result<std::vector<std::string>> Regex::SubexpNames() const {
  try {
    auto count = code().CaptureCount();
    if (!count) return count.error();
    auto infos = code().CaptureInfos();
    if (!infos) return infos.error();
    std::vector<std::string> names(static_cast<size_t>(*count) + 1);
    for (auto& info : *infos) names.at(static_cast<size_t>(info.Index)) = std::move(info.Name);
    return names;
  } catch (...) {
    return kit::Errorf("SubexpNames panic: {}", CurrentFault());
  }
}

kit::Result<int> Regex::SubexpIndex(std::string_view name) const {
  try {
    return code().GetStringNumber(name);
  } catch (...) {
    return kit::Errorf("SubexpIndex panic: {}", CurrentFault());
  }
}

}  // namespace regex
