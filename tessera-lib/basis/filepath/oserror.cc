/*
 * Turns system error numbers into error values, adds the failed operation and path around them,
 * and reads the number back later. The number stays in a SysError inside the cause chain, so
 * ErrnoOf and IsNotExist do not parse message text.
 */
#include "basis/filepath/oserror.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace filepath {

namespace {

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : "errno " + std::to_string(code);
}

}  // namespace

SysError::SysError(int code) : kit::ErrorRep(ErrnoText(code)), code_(code) {}

PathError::PathError(std::string op, std::string path, kit::Error cause)
    : op_(std::move(op)), path_(std::move(path)) {
  cause_ = cause.shared_rep();
}

std::string PathError::Message() const {
  // A missing cause still gives a complete text, such as "open /a: <nil>".
  std::string cause = cause_ ? cause_->Message() : std::string("<nil>");
  return op_ + " " + path_ + ": " + cause;
}

kit::Error Errno(int code) { return kit::Error::Make<SysError>(code); }

kit::Error NewPathError(std::string op, std::string path, kit::Error cause) {
  return kit::Error::Make<PathError>(std::move(op), std::move(path), std::move(cause));
}

// Errno(0) also gives 0 here, so 0 does not prove that the chain lacks a SysError.
int ErrnoOf(const kit::Error& err) {
  const SysError* e = kit::As<SysError>(err);
  return e ? e->code() : 0;
}

bool IsNotExist(const kit::Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace filepath
