// The reader chain of a harvested file.
//
// A harvester reads its file through a stack of readers that all offer the
// same two operations. The bottom is always the line reader (line.h); above
// it may sit the container stdout reader (container_stdout.h), then always
// the newline stripper (strip_newline.h), then at most one multi-line
// reader (multiline.h, faas_multiline/).
//
// Contract of Next, for every reader of the chain:
//  - A call gives either one message or one error (end of file, or a read
//    failure of the file passed up unchanged).
//  - The Bytes of all messages add up to the file bytes consumed: every
//    byte is accounted for exactly once, also bytes of lines that yield no
//    content (skipped, dropped, stripped).
//  - After an error the reader is back in its first stage; the next call
//    goes on reading from the file's current position.
//  - Reset forgets everything the chain holds and has not handed out, so
//    that a harvester that moved the file's position (the read-delay skip)
//    reads only what lies beyond it; see Reader::Reset.
//
// Each reader except the line reader owns the reader below it; Close
// closes it and returns its error. A chain belongs to one harvester task and
// takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "brisa/io.h"
#include "common/message/log.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace reader {

// Where the line reader's bytes come from: a file, or a test's bytes and
// errors. Read gives up to n bytes; at the current end of the file it
// answers ErrEOF, and may give bytes again once the file has grown.
using ByteSource = brisa::Reader;

// The end of the data for now. The chain passes it up as it came.
inline const kit::Error& ErrEOF = brisa::ErrEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // Closes this reader and, except for the line reader, the one below.
  virtual kit::Error Close() = 0;
  // The next message, or an error (see the contract above).
  virtual kit::Result<message::Log> Next() = 0;
  // Forgets, in this reader and every reader below it, what was read from
  // the file and not handed out: buffered input, a line waiting for its
  // terminator, an entry being joined, the rest of a cut entry, a kept
  // error. Each reader goes back to its first stage; the next call reads
  // from the file's current position. Returns the file bytes forgotten,
  // which no message will ever count.
  virtual int64_t Reset() = 0;
};

// How much of a non-empty piece ends on a UTF-8 character boundary: the
// piece's length when its last byte is a line feed or its last character is
// complete, otherwise where that incomplete character starts (it goes into
// the next piece). Only the last character is examined.
size_t AlignLastCharacter(std::string_view piece);

// The piece without leading and trailing byte-order marks (U+FEFF).
std::string_view TrimByteOrderMarks(std::string_view piece);

// The shortest cut length that always makes progress: a cut of fewer bytes
// than the widest UTF-8 character could come out empty.
inline constexpr int64_t kMinMaxBytes = 4;

// Refuses a longest-piece setting that would let a cut come out empty and
// the reader loop for ever.
kit::Error CheckMaxBytes(int64_t max_bytes);

}  // namespace reader
