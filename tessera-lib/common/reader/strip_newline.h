// The newline stripper: removes the line terminator from each message.
//
// Sits above the line reader (or the container stdout reader). A content
// that ends with the terminator bytes loses them; under `auto` a line feed
// preceded by a carriage return loses both. Pieces without terminator (cuts
// of a long line, a last line without terminator) pass unchanged. Bytes and
// all other fields are passed on; the content (owned or lent) is shortened
// in place.
#pragma once

#include <memory>
#include <string_view>

#include "common/line_terminator.h"
#include "common/reader/reader.h"

namespace reader {

class StripNewline final : public Reader {
 public:
  // Owns the reader below. Fails with "unknown line terminator: <n>" for a
  // value outside the table.
  static kit::Result<std::unique_ptr<StripNewline>> New(std::unique_ptr<Reader> below,
                                                        common::LineTerminator line_terminator);

  kit::Error Close() override { return reader_->Close(); }
  kit::Result<message::Log> Next() override;
  int64_t Reset() override { return reader_->Reset(); }

 private:
  StripNewline(std::unique_ptr<Reader> below, common::LineTerminator t, std::string_view chars)
      : reader_(std::move(below)), line_terminator_(t), line_terminator_char_(chars) {}

  std::unique_ptr<Reader> reader_;
  common::LineTerminator line_terminator_;
  std::string_view line_terminator_char_;
};

// StripNewline::New under the name the chain's composer uses.
inline kit::Result<std::unique_ptr<StripNewline>> NewStripNewline(std::unique_ptr<Reader> below,
                                                                  common::LineTerminator line_terminator) {
  return StripNewline::New(std::move(below), line_terminator);
}

}  // namespace reader
