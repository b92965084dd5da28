/*
 * Takes one message from the reader below, cuts the terminator off its text and leaves the other
 * fields as they are; an error or a piece without terminator goes through as it came.
 */
#include "common/reader/strip_newline.h"

namespace reader {

kit::Result<std::unique_ptr<StripNewline>> StripNewline::New(std::unique_ptr<Reader> below,
                                                             common::LineTerminator line_terminator) {
  std::string_view chars = common::LineTerminatorBytes(line_terminator);
  if (chars.empty()) {
    return kit::Errorf("unknown line terminator: {}", static_cast<unsigned>(line_terminator.value));
  }
  return std::unique_ptr<StripNewline>(new StripNewline(std::move(below), line_terminator, chars));
}

kit::Result<message::Log> StripNewline::Next() {
  kit::Result<message::Log> r = reader_->Next();
  if (!r) return r.error();
  const std::string_view c = r->Text();
  const std::string_view t = line_terminator_char_;
  // A one-byte terminator, the usual case, is compared as a byte.
  const bool terminated = t.size() == 1 ? !c.empty() && c.back() == t.front() : c.ends_with(t);
  if (!terminated) return r;
  size_t cut = t.size();
  // Under kAuto "ab\r\n" has 4 bytes with the carriage return at index 2, so cut becomes 2 and
  // "ab" is left; a lone "\n" fails the size test and loses one byte.
  if (line_terminator_ == common::LineTerminator::kAuto && c.size() > 1 && c[c.size() - 2] == '\r') cut = 2;
  if (r->Lent) {
    r->Lent.remove_suffix(cut);
  } else {
    r->Content.resize(c.size() - cut);
  }
  return r;
}

}  // namespace reader
