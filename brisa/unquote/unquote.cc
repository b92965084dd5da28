/*
 * Unescapes JSON string bodies in place at the end of the caller's string: it grows to the worst
 * case, the native routine fills the new part, and the string is then cut to the real length or
 * back to its old one.
 */
#include "brisa/unquote/unquote.h"

#include "brisa/internal/native/native.h"

namespace brisa::unquote {

types::ParsingError IntoBytes(std::string* out, std::string_view body, uint64_t flags, int64_t* pos) {
  size_t at = out->size();
  // Unescaped text is never longer than the escaped text.
  out->resize(at + body.size());
  int64_t ep = -1;
  int64_t n = native::Unquote(body.data(), static_cast<int64_t>(body.size()), out->data() + at, &ep, flags);
  // A negative result is the negated error code, and ep then holds the offending index.
  if (n < 0) {
    out->resize(at);
    if (pos != nullptr) *pos = ep;
    return static_cast<types::ParsingError>(-n);
  }
  out->resize(at + static_cast<size_t>(n));
  if (pos != nullptr) *pos = -1;
  return types::kErrOK;
}

Result String(std::string_view body, uint64_t flags) {
  Result r;
  r.err = IntoBytes(&r.text, body, flags, &r.pos);
  return r;
}

}  // namespace brisa::unquote
