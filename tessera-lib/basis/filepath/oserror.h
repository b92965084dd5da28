// Error values of operating-system calls on paths and files.
//
// SysError is the error number a system call reported, with the system's
// text for it. PathError names the operation and the path it failed on and
// wraps the cause; it prints as "<op> <path>: <cause>", e.g.
// "open /var/log/a.log: No such file or directory". Both are found in a cause
// chain with kit::As.
//
// Values are immutable; safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "kit/errors.h"

namespace filepath {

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

// The error for a system error number.
kit::Error Errno(int code);
// "<op> <path>: <cause>", keeping `cause` in the chain.
kit::Error NewPathError(std::string op, std::string path, kit::Error cause);

// The system error number in err's chain; 0 when there is none.
int ErrnoOf(const kit::Error& err);
// Whether err says that a file or directory does not exist.
bool IsNotExist(const kit::Error& err);

}  // namespace filepath
