// Replacing a file's content so that a crash leaves the old or the new
// content, never a mix: the one routine for every file the agent must not
// lose or tear (meta.json, the task profile, state files).
//
// WriteFileAtomic writes the new content to a temporary file in the target's
// directory, flushes it to disk, renames it over the target and flushes the
// directory. Readers see the whole old file until the rename and the whole
// new file after it; after a crash at any moment the target holds one of the
// two, and once the call has returned it holds the new one.
//
// SafeFileRotate is its last step for callers that wrote the temporary file
// themselves: it moves a fully written temporary file onto its target.
//
// Every function works through an osenv::Env (the real one when none is
// given) and is safe from any thread as long as no two calls replace the
// same target at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/osenv/env.h"
#include "kit/errors.h"

namespace basisfile {

// The failure of a two-path file operation, e.g. "rename a b: <reason>";
// the system error is its cause (see osenv/error.h).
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
kit::Error SafeFileRotate(osenv::Env& env, const std::string& target, const std::string& temp);

// The step of WriteFileAtomic that failed.
enum class ReplaceStep {
  kCreate,  // making the temporary file
  kWrite,   // writing the content
  kSync,    // flushing it to disk
  kClose,   // closing it
  kRotate,  // SafeFileRotate: the rename and the directory flush
};

// A failure of WriteFileAtomic: the step and, as the cause, the system's
// error. Its text is the cause's ("write /d/f.tmp-1: No space left on
// device"); callers that word each step find the step with kit::As.
class ReplaceError : public kit::ErrorRep {
 public:
  ReplaceError(ReplaceStep step, kit::Error cause);
  std::string Message() const override;
  ReplaceStep step() const { return step_; }

 private:
  ReplaceStep step_;
};

struct ReplaceOptions {
  // Mode of the new file, before the process's umask.
  uint32_t perm = 0644;
  // The temporary file, which must lie in the target's directory. Empty: a
  // fresh name beside the target ("<target>.tmp-..."), never an existing
  // file (a link planted there is not followed), removed after a failure.
  // Given: created or truncated, and left behind after a failure for the
  // next write to truncate.
  std::string temp_path;
};

// Replaces the content of `target` by `content` (see the top of this file).
// Errors are ReplaceErrors.
kit::Error WriteFileAtomic(osenv::Env& env, const std::string& target, std::string_view content,
                           const ReplaceOptions& options = {});

}  // namespace basisfile
