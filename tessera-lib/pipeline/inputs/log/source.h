// The open file as its harvester reads it: the byte source under the
// reader chain, with the truncation check folded into the reads.
//
// A file emptied and written again while its reader was away (a copy and
// truncation followed by a refill past the read position, all within one
// wait) may show neither a smaller size nor another head: every generation
// of some logs begins with the same header, longer than the head the
// checksum covers. What the refill cannot keep is the bytes just before the
// read position. So a read that follows the end of the file (every read
// after a wait there) starts up to `keep` bytes before the position and
// compares them with what the reads before found there; bytes that differ,
// or a file that no longer reaches the position, answer ErrTruncated, and
// the reader of the file reads it again from its start. The check bytes
// come with the read itself (one positioned read, no system call of its
// own), and what is kept of them is their length and a hash, not the
// bytes: an idle file costs a few bytes of memory for it.
//
// Reads that follow a read that filled all its room (a file read far
// behind its writer) are not checked: they go straight into the reader's
// memory, where a checked read copies what it read once more.
//
// The first read after the source is made or moved has nothing to compare
// (the bytes before a position taken from a stored state were never read
// by it); from the next check on, the bytes before the position are
// compared with the file as the source found it.
//
//   FileSource src(&file, state.Offset, check_sum_bytes);
//   kit::Error err = src.Read(buf, n, &got);   // ErrEOF, ErrTruncated, ...
//
// The read right after one that gave bytes and came short of its room
// (the end of the file, as a line of a file written slowly is read)
// answers ErrEOF without reading when the position is where the file was
// last found to end and nothing changed since as far as the owner knows
// (KnownEndBy: no change notice came since that size was taken): it would
// read nothing new, and compare bytes just read. A write after that size
// was taken still comes with a notice, which has the owner read again;
// the read after that (after a wait) is a read of the file as always.
//
// A source belongs to one task, and borrows the file, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/file/file.h"
#include "common/reader/reader.h"
#include "kit/errors.h"

namespace loginput {

// The bytes before the read position are no longer the bytes read there,
// or no longer there at all.
inline const kit::Error& ErrTruncated = kit::Sentinel("the file was truncated");

class FileSource final : public reader::ByteSource {
 public:
  // Reads `f` from `position`, checking up to `keep` bytes before it (0: no
  // check).
  FileSource(file::File* f, int64_t position, int64_t keep);

  // Up to n bytes from the read position, which moves past them: ErrEOF
  // when there are none yet, ErrTruncated (wrapped, with the position) when
  // the check fails; the position then stays.
  kit::Error Read(char* buf, size_t n, size_t* got) override;

  // Reads on from `position`, with nothing to compare at the next read.
  void MoveTo(int64_t position);
  // The file's size as it was last found (by its reader, after a wait). A
  // read that gives the check bytes and nothing more is the end of the
  // file, but where the file was found larger: there the file system cut
  // the read short, and the source reads on.
  void KnownSize(int64_t size);
  // Where the file ends while nothing changed since that was found (none:
  // not known); unset, every read asks the file system.
  void KnownEndBy(std::function<std::optional<int64_t>()> end);
  int64_t Position() const { return pos_; }
  // How many bytes before the position a check compares now.
  size_t Checked() const { return tail_len_; }
  // Whether the next read compares bytes before the position with the
  // ones found there: it follows a read that came short of its room (the
  // end of the file), and bytes are kept to compare.
  bool ChecksNextRead() const { return check_next_ && keep_ > 0 && tail_len_ > 0; }
  // Whether the last read came short of its room: it met the end of the
  // file, which then ended at Position() (a file system that cuts reads
  // short elsewhere gets no change notices, which such an end is kept by).
  bool MetEnd() const { return check_next_; }

 private:
  // A read straight into `buf`, after a read that filled its room.
  kit::Error ReadOn(char* buf, size_t n, size_t* got);
  // A read of the bytes before the position and the new ones.
  kit::Error ReadChecked(char* buf, size_t n, size_t* got);
  // Reads at most `n` bytes at `offset` into `buf`, the first `check` of
  // them the check bytes: the count read, at most `check` at the end of
  // the file (fewer: it ends before them).
  kit::Result<size_t> ReadSpan(char* buf, size_t n, size_t check, int64_t offset);
  // Keeps the last bytes of `read`, which ends at the position.
  void KeepTail(std::string_view read);

  file::File* f_;
  int64_t pos_;
  size_t keep_;
  // The length and hash of the last bytes before pos_, as found.
  size_t tail_len_ = 0;
  uint64_t tail_sum_ = 0;
  // Whether the next read checks: the read before came short of its room.
  bool check_next_ = false;
  // KnownSize's; none found yet: -1.
  int64_t size_ = -1;
  std::function<std::optional<int64_t>()> known_end_;
  // Whether the last read gave bytes and came short of its room.
  bool short_read_ = false;
};

}  // namespace loginput
