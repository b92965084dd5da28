// The identity of a file, independent of its name.
//
// A log file is recognised by its identity, not by its path: a file moved to
// another name (as rotation does) keeps its identity and so its read
// position, and a new file under an old name gets a new one. The identity
// is a volume number and a 64-bit file index split into its high and low 32
// bits. On Windows these are the volume serial number and the NTFS file
// index; on Linux the device number (st_dev) and the inode number (st_ino).
//
// A plain value; safe to copy and share.
#pragma once

#include <cstdint>
#include <string>

#include "brisa/describe.h"

namespace file {

struct StateOS {
  uint64_t IdxHi = 0;  // high 32 bits of the file index
  uint64_t IdxLo = 0;  // low 32 bits of the file index
  uint64_t Vol = 0;    // the volume

  // The identity of file index `index` on volume `vol`.
  static StateOS FromIndex(uint64_t index, uint64_t vol) { return StateOS{index >> 32, index & 0xFFFFFFFFu, vol}; }

  // All three numbers equal.
  bool IsSame(const StateOS& o) const { return IdxHi == o.IdxHi && IdxLo == o.IdxLo && Vol == o.Vol; }
  friend bool operator==(const StateOS&, const StateOS&) = default;

  // "IdxHi-IdxLo-Vol" in decimal.
  std::string String() const;
  // "IdxHi-IdxLo" in decimal: the file index alone.
  std::string InodeString() const;
};
BRISA_DESCRIBE_BEGIN(StateOS, "file.StateOS")
  BRISA_FIELD(IdxHi, R"(json:"idxhi" struct:"idxhi")")
  BRISA_FIELD(IdxLo, R"(json:"idxlo" struct:"idxlo")")
  BRISA_FIELD(Vol, R"(json:"vol" struct:"vol")")
BRISA_DESCRIBE_END()

}  // namespace file
