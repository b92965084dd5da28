// Error values of operating-system calls: the one place where a system
// error number becomes a typed error.
//
// SysError is the error number a system call reported, with the system's
// text for it and the kit::ErrorKind it belongs to (ENOENT is kNotFound,
// EACCES and EPERM are kPermission, ENOSPC and EDQUOT are kNoSpace, ...),
// so callers test kit::IsKind(err, kit::ErrorKind::kNotFound) anywhere up the
// chain. PathError names the operation and the path it failed on and wraps
// the cause; it prints as "<op> <path>: <cause>", e.g.
// "open /var/log/a.log: No such file or directory". Both are found in a cause
// chain with kit::As.
//
// Values are immutable; safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "kit/error_kind.h"
#include "kit/errors.h"

namespace osenv {

class SysError : public kit::ErrorRep {
 public:
  explicit SysError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

class PathError : public kit::ErrorRep {
 public:
  PathError(std::string op, std::string path, kit::Error cause);
  std::string Message() const override;

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
};

// The kind of a system error number; kOther for numbers without one.
kit::ErrorKind KindOfErrno(int code);

// The system's text for an error number ("No such file or directory").
std::string ErrnoText(int code);

// The error for a system error number.
kit::Error Errno(int code);
// "<op> <path>: <cause>", keeping `cause` in the chain.
kit::Error NewPathError(std::string op, std::string path, kit::Error cause);
// NewPathError(op, path, Errno(code)).
kit::Error PathErrno(std::string op, std::string path, int code);

// The system error number in err's chain; 0 when there is none.
int ErrnoOf(const kit::Error& err);
// Whether err says that a file or directory does not exist.
bool IsNotExist(const kit::Error& err);

}  // namespace osenv
