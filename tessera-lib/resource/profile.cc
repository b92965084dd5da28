#include "resource/profile.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "basis/file/safe_file_rotate.h"
#include "kit/errors.h"

namespace resource {
namespace {

std::string Reason(int err) { return std::system_category().message(err); }

}  // namespace

kit::Result<std::string> HeapProfile() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = ::open_memstream(&buf, &len);
  if (out == nullptr) return kit::Errorf("open heap report: {}", Reason(errno));
  const int rc = ::malloc_info(0, out);
  const int err = errno;
  std::fclose(out);
  std::string text(buf ? buf : "", len);
  std::free(buf);
  if (rc != 0) return kit::Errorf("malloc_info: {}", Reason(err));
  return text;
}

kit::Error ReplaceFile(const std::string& path, std::string_view content) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return kit::Errorf("create {}: {}", path, Reason(errno));
  kit::Error err;
  if (::fchmod(fd, 0644) != 0) err = kit::Errorf("chmod {}: {}", tmp, Reason(errno));
  for (size_t off = 0; !err && off < content.size();) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = kit::Errorf("write {}: {}", tmp, Reason(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = kit::Errorf("close {}: {}", tmp, Reason(errno));
  if (!err) err = basisfile::SafeFileRotate(path, tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace resource
