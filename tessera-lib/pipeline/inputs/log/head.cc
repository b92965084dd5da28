#include "pipeline/inputs/log/head.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/file/file.h"
#include "pipeline/inputs/log/crc64.h"

namespace loginput {

Head::Head(int64_t size, osenv::Env& env) : env_(env) { buffer_.resize(static_cast<size_t>(std::max<int64_t>(size, 0))); }

kit::Result<std::string_view> Head::Read(const std::string& path, int64_t count) {
  kit::Result<file::File> f = file::ReadOpen(path, env_);
  if (!f) return f.error();
  size_t n = static_cast<size_t>(std::max<int64_t>(count, 0));
  if (buffer_.size() < n) buffer_.resize(n);
  size_t got = 0;
  if (n > 0) {
    kit::Result<size_t> r = f->Read(buffer_.data(), n);
    (void)f->Close();
    if (!r) return r.error();
    got = *r;
  } else {
    (void)f->Close();
  }
  if (got == 0) return kit::Error::New(fmt::format("file: {} is empty, because it is truncated", path));
  return std::string_view(buffer_.data(), got);
}

kit::Result<HeadChecksum> Head::Checksum(const std::string& path, int64_t count) {
  kit::Result<std::string_view> b = Read(path, count);
  if (!b) return b.error();
  return HeadChecksum{static_cast<int64_t>(b->size()), Generate(*b)};
}

}  // namespace loginput
