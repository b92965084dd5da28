// The file-system questions that resolving symbolic links asks.
//
// The walks in symlink.h are written against this interface so that they can
// run over the host's file system as an osenv::Env sees it (EnvFS) or over
// a stand-in of another flavour in tests (a Windows volume with drive
// letters, short names and letter case as stored on disk). EnvFS is the only
// implementation the agent uses; it answers with its environment's calls.
//
// Implementations must be safe to call from several threads at once.
//
// The package's namespace is basissymlink: a namespace named symlink would
// clash with the C library's symlink() wherever <unistd.h> is included.
#pragma once

#include <string>
#include <string_view>

#include "basis/filepath/filepath.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace basissymlink {

// What examining a path without following a final link finds.
enum class Entry {
  kLink,   // a symbolic link
  kOther,  // a file, directory or anything else that is not a link
};

class FS {
 public:
  virtual ~FS() = default;

  // The path flavour this file system speaks.
  virtual filepath::Flavor flavor() const = 0;
  // Examines the path without following a final symbolic link. For a path
  // that does not exist the error satisfies osenv::IsNotExist.
  virtual kit::Result<Entry> Examine(const std::string& path) const = 0;
  // The target text of the link at `path`, as stored.
  virtual kit::Result<std::string> Readlink(const std::string& path) const = 0;
  // The working directory, absolute.
  virtual kit::Result<std::string> Getwd() const = 0;
  // The short (8.3) and long name forms of an existing path. File systems
  // without short names return the path unchanged from both.
  virtual kit::Result<std::string> ToShort(const std::string& path) const = 0;
  virtual kit::Result<std::string> ToLong(const std::string& path) const = 0;
};

// The POSIX file system of `env` (its links and entries; the working
// directory is the process's). Holds `env`, which must outlive it; cheap to
// make where a walk needs one.
class EnvFS final : public FS {
 public:
  explicit EnvFS(osenv::Env& env) : env_(env) {}

  filepath::Flavor flavor() const override { return filepath::Flavor::kPosix; }
  kit::Result<Entry> Examine(const std::string& path) const override;
  kit::Result<std::string> Readlink(const std::string& path) const override;
  kit::Result<std::string> Getwd() const override;
  // POSIX file systems have one name form.
  kit::Result<std::string> ToShort(const std::string& path) const override { return path; }
  kit::Result<std::string> ToLong(const std::string& path) const override { return path; }

 private:
  osenv::Env& env_;
};

}  // namespace basissymlink
