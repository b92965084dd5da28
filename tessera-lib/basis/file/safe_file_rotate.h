// Replacing a file by another in one step.
//
// SafeFileRotate moves a fully written temporary file onto its target, so
// that readers see either the old or the new content, never a mix, and the
// new content survives a crash once the call returns. Callers write the
// temporary file beside the target (same directory, same file system).
#pragma once

#include <string>

#include "kit/errors.h"

namespace basisfile {

// The failure of a two-path file operation, e.g. "rename a b: <reason>".
class LinkError : public kit::ErrorRep {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, int err_no);

  std::string op;
  std::string old_path;
  std::string new_path;
  int err_no;  // the system's error number
};

// Moves `temp` onto `target`, replacing an existing target. The temporary
// file's data is flushed to disk first, and the directory entry after the
// move. A failed move returns a LinkError for "rename" (the temporary and
// the target path, then the system's reason); a failed flush returns an
// error naming the path that could not be flushed.
kit::Error SafeFileRotate(const std::string& target, const std::string& temp);

}  // namespace basisfile
