// Kinds of errors that callers test for, whatever package made the error.
//
// A kind is a small number carried by kit::Error (Error::WithKind, or set by
// a typed error); kit::IsKind finds it anywhere in a cause chain, so a caller
// can ask "was anything not found?" without knowing which layer failed or
// parsing text. The operating-system kinds are set by osenv's mapping of
// system error numbers (osenv/error.h), the one place that maps them.
#pragma once

#include "kit/errors.h"

namespace kit {

enum class ErrorKind : int {
  kNone = 0,
  kNotFound = 100,  // no such file or directory
  kPermission,      // not allowed (access or operation)
  kNoSpace,         // the device or a quota is full
  kExists,          // the name is taken
  kIsDirectory,     // a directory where a file was needed
  kNotDirectory,    // a file where a directory was needed
  kNotEmpty,        // a directory that still has entries
  kBusy,            // held by someone else (a lock, a busy device)
  kInvalid,         // an argument the system refused
  kIO,              // the device failed
  kOther,           // any other system error
};

inline Error ErrorWithKind(ErrorKind kind, std::string message) {
  return Error::WithKind(static_cast<int>(kind), std::move(message));
}

// Whether an error of `kind` appears in err's chain.
inline bool IsKind(const Error& err, ErrorKind kind) { return IsKind(err, static_cast<int>(kind)); }

}  // namespace kit
