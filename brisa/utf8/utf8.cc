/*
 * Validates UTF-8 and repairs it by copying good runs and putting a replacement for each bad byte,
 * with one shared walk feeding both output types through a small append callback.
 */
#include "brisa/utf8/utf8.h"

#include <cstdio>
#include <cstdlib>

#include "brisa/internal/native/native.h"
#include "kit/fatal.h"

namespace brisa::utf8 {

bool ValidateString(std::string_view text) {
  if (text.empty()) return true;
  types::Text t(text);
  return native::ValidateUTF8Fast(&t) == 0;
}

bool Validate(const char* data, size_t n) {
  // A null pointer counts as empty text whatever n says, so no view is built on it.
  if (data == nullptr || n == 0) return true;
  return ValidateString(std::string_view(data, n));
}

namespace {

// Walks the input in passes of up to 4096 recorded bad bytes, handing the
// good runs and the replacements to `put`.
template <class Put>
void Correct(std::string_view input, std::string_view replacement, Put&& put) {
  types::StateMachine* sm = types::NewStateMachine();
  sm->Sp = 0;
  types::Text t(input);
  int64_t scan = 0;
  int64_t b = 0;
  while (scan < t.n) {
    int64_t full = native::ValidateUTF8(&t, &scan, sm);
    if (sm->Sp > t.n) {
      kit::Fatal("numbers of invalid utf8 exceed the string len!");
    }
    // Positions index the whole input, not the pass. For "a\xff" followed by "b", p is 1: "a" goes
    // out, then the replacement, and b becomes 2.
    for (int64_t k = 0; k < sm->Sp; k++) {
      int64_t p = sm->Vt[k];
      put(input.substr(static_cast<size_t>(b), static_cast<size_t>(p - b)));
      put(replacement);
      b = p + 1;
    }
    put(input.substr(static_cast<size_t>(b), static_cast<size_t>(scan - b)));
    b = scan;
    // Without this reset the next pass would replay positions already handled.
    sm->Sp = 0;
    if (full == 0) break;
  }
  types::FreeStateMachine(sm);
}

}  // namespace

types::Bytes& CorrectWith(types::Bytes& out, std::string_view input, std::string_view replacement) {
  out.Reserve(static_cast<int64_t>(input.size()));
  Correct(input, replacement, [&](std::string_view s) { out.Append(s); });
  return out;
}

std::string& CorrectWith(std::string& out, std::string_view input, std::string_view replacement) {
  // Only a starting size: a replacement longer than one byte can outgrow it, and append then
  // reallocates.
  out.reserve(out.size() + input.size());
  Correct(input, replacement, [&](std::string_view s) { out.append(s); });
  return out;
}

}  // namespace brisa::utf8
