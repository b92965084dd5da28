// File information, with the file's identity when it was asked for.
//
// FileInfo answers the ordinary questions about a file (name, size, mode,
// modification time, directory or not) from the system's information, and
// carries the file's identity (StateOS) beside it when it came from Stat,
// from Lstat of something that is not a link, or from an open file.
// Operations that compare or key files by identity (NewState, SameHandle)
// require information with identity and fail for information without.
//
// Immutable once made; read-only shared between copies of a read state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "typeconv/time.h"
#include "brisa/describe.h"
#include "common/file/state_os.h"

namespace file {

// The system's own facts about a file (POSIX stat fields).
struct SysInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint32_t mode = 0;  // type and permission bits as st_mode holds them
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int32_t mtime_nsec = 0;
};

// The modification time the system's facts hold.
typeconv::Time ModTimeOf(const SysInfo& sys);

class FileInfo {
 public:
  FileInfo() = default;
  // `name` is the file's base name.
  FileInfo(std::string name, const SysInfo& sys, std::optional<StateOS> identity)
      : name_(std::move(name)), sys_(sys), identity_(identity) {}

  const std::string& Name() const { return name_; }
  int64_t Size() const { return sys_.size; }
  uint32_t Mode() const { return sys_.mode; }
  // The mode as text: type letter ("d", "L", "p", "S", "D", "c" or "-")
  // and the nine permission letters, e.g. "-rw-r--r--".
  std::string ModeString() const;
  typeconv::Time ModTime() const;
  bool IsDir() const;
  bool IsSymlink() const;
  bool IsRegular() const;
  // A character or block device.
  bool IsDevice() const;
  const SysInfo& Sys() const { return sys_; }

  bool HasIdentity() const { return identity_.has_value(); }
  // The identity; only for information with identity.
  const StateOS& Identity() const { return *identity_; }

  // "{Name: a.log, Size: 12, Mode: -rw-r--r--, ModTime: ..., Identity: 1-2-3}"
  // (Identity: none for plain information).
  std::string String() const;

 private:
  std::string name_;
  SysInfo sys_;
  std::optional<StateOS> identity_;
};
// Never stored; described so that records holding it can be described.
BRISA_DESCRIBE_OPAQUE(FileInfo, "file.FileInfo")

}  // namespace file
