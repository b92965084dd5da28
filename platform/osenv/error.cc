/*
 * Turns system error numbers into error values and reads them back out of a chain. The SysError
 * constructor fixes text and kind once, from the number; PathErrno puts a PathError with operation
 * and path on top of it. ErrnoOf and IsNotExist then answer from the chain, whatever wraps it.
 */
#include "platform/osenv/error.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace osenv {

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : "errno " + std::to_string(code);
}

kit::ErrorKind KindOfErrno(int code) {
  using K = kit::ErrorKind;
  switch (code) {
    case 0:
      return K::kNone;
    case ENOENT:
      return K::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return K::kPermission;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return K::kNoSpace;
    case EEXIST:
      return K::kExists;
    case EISDIR:
      return K::kIsDirectory;
    case ENOTDIR:
      return K::kNotDirectory;
    case ENOTEMPTY:
      return K::kNotEmpty;
    case EBUSY:
    // On Linux EAGAIN is the same number as EWOULDBLOCK, so it is covered here; a case of its own
    // would be a duplicate label and not compile.
    case EWOULDBLOCK:
      return K::kBusy;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
      return K::kInvalid;
    case EIO:
      return K::kIO;
    // Numbers with no kind of their own, such as EMFILE, end here; ErrnoOf still tells them apart.
    default:
      return K::kOther;
  }
}

SysError::SysError(int code) : kit::ErrorRep(ErrnoText(code)), code_(code) {
  kind_ = static_cast<int>(KindOfErrno(code));
}

PathError::PathError(std::string op, std::string path, kit::Error cause) : op_(std::move(op)), path_(std::move(path)) {
  cause_ = cause.shared_rep();
}

std::string PathError::Message() const {
  // The text is composed at each call from the cause; a null cause prints as <nil>.
  std::string cause = cause_ ? cause_->Message() : std::string("<nil>");
  return op_ + " " + path_ + ": " + cause;
}

kit::Error Errno(int code) { return kit::Error::Make<SysError>(code); }

kit::Error NewPathError(std::string op, std::string path, kit::Error cause) {
  return kit::Error::Make<PathError>(std::move(op), std::move(path), std::move(cause));
}

kit::Error PathErrno(std::string op, std::string path, int code) {
  return NewPathError(std::move(op), std::move(path), Errno(code));
}

int ErrnoOf(const kit::Error& err) {
  const SysError* e = kit::As<SysError>(err);
  return e ? e->code() : 0;
}

bool IsNotExist(const kit::Error& err) { return kit::IsKind(err, kit::ErrorKind::kNotFound); }

}  // namespace osenv
