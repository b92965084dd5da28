/*
 * Captures the C library's heap report in a string through an in-memory stream, and replaces files
 * atomically, naming the path in the error.
 */
#include "resource/profile.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "basis/file/safe_file_rotate.h"
#include "platform/osenv/env.h"
#include "platform/osenv/error.h"
#include "kit/errors.h"

namespace resource {
kit::Result<std::string> HeapProfile() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = ::open_memstream(&buf, &len);
  if (out == nullptr) return kit::Errorf("open heap report: {}", osenv::Errno(errno));
  const int rc = ::malloc_info(0, out);
  // Saved at once, since fclose and free may change errno.
  const int err = errno;
  // Closing flushes the stream and settles buf and len, so the text is copied only afterwards; buf
  // must then be freed here.
  std::fclose(out);
  std::string text(buf ? buf : "", len);
  std::free(buf);
  if (rc != 0) return kit::Errorf("malloc_info: {}", osenv::Errno(err));
  return text;
}

kit::Error ReplaceFile(osenv::Env& env, const std::string& path, std::string_view content) {
  kit::Error err = basisfile::WriteFileAtomic(env, path, content, {.perm = 0644, .temp_path = {}});
  if (err) return kit::Errorf("create {}: {}", path, err);
  return {};
}

}  // namespace resource
